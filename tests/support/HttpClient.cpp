/*
 * Sends an HTTP/1.1 request to a server on the loopback address and splits the answer into status,
 * headers and body. A request is first built as text, then written to a connection of its own,
 * whose bytes are collected until the server closes it, and only then parsed. The server therefore
 * has to close the connection within the timeout, or the exchange fails even if a whole answer
 * came. Failures to send, receive or parse are thrown as exceptions, while an HTTP error status is
 * an ordinary result. Further helpers decompress bodies, build JSON bodies and read samples from a
 * metrics page.
 */
#include "support/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/Json.h"
#include "support/Process.h"

namespace korvanta::test {

namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes from
    // 0x80 on, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Empty or all-blank text ends here, so the search from the end below is sure to find something.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& header) { return EqualsIgnoringAsciiCase(header.first, name); });
}

// Joins the chunks up to the one of size 0; what follows that one is not looked at. For
// "3\r\nabc\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, the next size line at 3 +
// 3 + 2 = 8, and the result is "abc". Data that stops before the final chunk throws.
std::string Dechunk(std::string_view chunked) {
  std::string body;
  std::size_t position = 0;
  for (;;) {
    const auto line_end = chunked.find("\r\n", position);
    if (line_end == std::string_view::npos)
      throw std::runtime_error("chunked body: chunk size line not ended");
    const std::string size_text(chunked.substr(position, line_end - position));
    std::size_t size = 0;
    try {
      size = std::stoul(size_text, nullptr, 16);  // chunk extensions after ';' are ignored by stoul
    } catch (const std::exception&) {
      throw std::runtime_error("chunked body: bad chunk size '" + size_text + "'");
    }
    position = line_end + 2;
    if (size == 0) return body;
    if (position + size > chunked.size())
      throw std::runtime_error("chunked body: chunk longer than the data");
    body.append(chunked.substr(position, size));
    position += size + 2;  // the chunk's CRLF
  }
}

// Inflates a whole stream in pieces of up to 16 KiB. The window bits choose the expected wrapper,
// and `what` only names the format in error messages. Bytes after the end of the stream are
// ignored.
std::string Decompress(std::string_view data, int window_bits, const char* what) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK)
    throw std::runtime_error(std::string(what) + ": inflateInit2");
  // zlib declares its input pointer without const by default, but inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string output;
  char buffer[16384];
  int result = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // Empty input lands here too: inflate can make no progress and returns Z_BUF_ERROR.
    if (result != Z_OK && result != Z_STREAM_END) {
      const std::string message = stream.msg != nullptr ? stream.msg : "error " + std::to_string(result);
      inflateEnd(&stream);
      throw std::runtime_error(std::string(what) + ": " + message);
    }
    // avail_out is what is left of the buffer, so the difference is what this round produced. A
    // buffer filled to the end may mean that more output is pending, so the loop goes on even with
    // no input left.
    output.append(buffer, sizeof buffer - stream.avail_out);
  } while (result != Z_STREAM_END && (stream.avail_in > 0 || stream.avail_out == 0));
  inflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error(std::string(what) + ": data ends before the stream does");
  return output;
}

}  // namespace

// Returns the first match when a header is repeated. A header that is present but empty gives an
// empty string, not nullopt.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (EqualsIgnoringAsciiCase(header_name, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpResponse::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      headers, [&](const auto& header) { return EqualsIgnoringAsciiCase(header.first, name); }));
}

// One deadline covers sending and receiving together, so a slow send leaves less time for the
// answer. An empty string comes back if the server closes in an orderly way without answering.
std::string SendRaw(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(socket_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }

  auto wait_for = [&](short events) {
    for (;;) {
      // Worked out anew in each round, so a poll interrupted by a signal does not start the full
      // timeout again.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd poll_fd{socket_fd.Get(), events, 0};
      int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
  };

  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!wait_for(POLLOUT)) throw std::runtime_error("timed out sending the request");
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the test process. A send may take only part of the bytes, so the next one starts
    // at `sent`.
    ssize_t count = ::send(socket_fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // The server may answer and close before it has read everything (a refused request): read its answer.
      if (errno == EPIPE || errno == ECONNRESET) break;
      throw std::system_error(errno, std::generic_category(), "send");
    }
    sent += static_cast<std::size_t>(count);
  }

  std::string answer;
  char buffer[16384];
  for (;;) {
    if (!wait_for(POLLIN)) {
      throw std::runtime_error(
          "timed out waiting for the server to answer and close the connection; received so far:\n" + answer);
    }
    ssize_t count = ::recv(socket_fd.Get(), buffer, sizeof buffer, 0);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A server that closes with request bytes still unread can cause a reset after its answer.
      // What has arrived then counts as the answer; a reset before any byte is an error.
      if (errno == ECONNRESET && !answer.empty()) break;
      throw std::system_error(errno, std::generic_category(), "recv");
    }
    if (count == 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer;
}

// Expects the complete bytes of one answer, since all that follows the blank line is taken as the
// body; Content-Length is not compared with it.
HttpResponse Parse(std::string_view raw) {
  HttpResponse response;
  response.raw = std::string(raw);
  const auto header_end = raw.find("\r\n\r\n");
  if (header_end == std::string_view::npos) {
    throw std::runtime_error("no end of the header block in the answer:\n" + std::string(raw));
  }
  const auto status_end = raw.find("\r\n");
  response.status_line = std::string(raw.substr(0, status_end));
  // "HTTP/1.1 200 OK": version, code, reason phrase (which may hold blanks)
  const auto first_blank = response.status_line.find(' ');
  if (!response.status_line.starts_with("HTTP/") || first_blank == std::string::npos) {
    throw std::runtime_error("not an HTTP status line: " + response.status_line);
  }
  // In "HTTP/1.1 200 OK" the blanks are at 8 and 12, so the code is the 3 characters from 9.
  // Without a reason phrase the second search gives npos, and the resulting huge length makes
  // substr run to the end of the line.
  const auto second_blank = response.status_line.find(' ', first_blank + 1);
  const std::string code = response.status_line.substr(first_blank + 1, second_blank - first_blank - 1);
  try {
    response.status = std::stoi(code);
  } catch (const std::exception&) {
    throw std::runtime_error("not an HTTP status line: " + response.status_line);
  }
  if (second_blank != std::string::npos) response.reason = response.status_line.substr(second_blank + 1);

  std::size_t position = status_end + 2;
  // header_end is where the last header's own CRLF starts, so the position after that line is
  // header_end + 2 and the loop stops. With no headers it starts there and never runs.
  while (position < header_end + 2) {
    const auto line_end = raw.find("\r\n", position);
    const std::string_view line = raw.substr(position, line_end - position);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line: " + std::string(line));
    // Repeated headers stay separate entries in the order received, which HeaderCount relies on.
    response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                  std::string(Trim(line.substr(colon + 1))));
    position = line_end + 2;
  }

  const std::string_view body = raw.substr(header_end + 4);
  const auto transfer_encoding = response.Header("Transfer-Encoding");
  if (transfer_encoding && EqualsIgnoringAsciiCase(*transfer_encoding, "chunked")) {
    response.body = Dechunk(body);
  } else {
    response.body = std::string(body);
  }
  return response;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  const std::string credentials = std::string(user) + ":" + std::string(password);
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating NUL:
  // 5 bytes need 4 * (7 / 3) + 1 = 9. The returned length, 8, leaves out the NUL, which the resize
  // drops.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

// Authorization and Content-Length are filled in only where the caller gave none, so a test can
// send its own values, even wrong ones. Host is added in every case.
HttpResponse Request(int port, std::string_view method, std::string_view path, std::string_view body,
                     const HeaderList& headers, Auth auth) {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (auth == Auth::kDefault && !HasHeader(headers, "Authorization")) {
    request += "Authorization: " + BasicAuth(kAuthUser, kAuthPassword) + "\r\n";
  }
  for (const auto& [name, value] : headers)
    request += name + ": " + value + "\r\n";
  // A POST, PUT or PATCH with an empty body still announces Content-Length: 0, whereas a GET
  // without a body sends no length.
  const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body && !HasHeader(headers, "Content-Length")) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  return Parse(SendRaw(port, request));
}

HttpResponse Get(int port, std::string_view path, const HeaderList& headers, Auth auth) {
  return Request(port, "GET", path, {}, headers, auth);
}

HttpResponse Post(int port, std::string_view path, std::string_view body, std::string_view content_type,
                  const HeaderList& headers, Auth auth) {
  HeaderList all_headers;
  // An empty content_type sends no such header, and one among the caller's headers takes
  // precedence.
  if (!content_type.empty() && !HasHeader(headers, "Content-Type")) {
    all_headers.emplace_back("Content-Type", std::string(content_type));
  }
  all_headers.insert(all_headers.end(), headers.begin(), headers.end());
  return Request(port, "POST", path, body, all_headers, auth);
}

std::string Inflate(std::string_view raw_deflate) {
  // Negative window bits tell zlib to expect no header or checksum; 15 allows the largest window,
  // 32 KiB.
  return Decompress(raw_deflate, -15, "raw deflate");
}

std::string Gunzip(std::string_view gzip) {
  // Adding 16 makes zlib accept only the gzip wrapper and check its trailer.
  return Decompress(gzip, 16 + 15, "gzip");
}

// Members keep their order and repeated names are not merged, so a body with duplicate keys can be
// built.
std::string StringMembersBody(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string body = "{";
  for (const auto& [name, text] : members) {
    // A size above 1 means a member already follows the brace; no members give "{}".
    if (body.size() > 1) body += ',';
    AppendJsonString(body, name);
    body += ':';
    AppendJsonString(body, text);
  }
  return body + "}";
}

// Returns 0 for a missing sample as well, so a caller cannot tell it from a real zero. The blank
// after the name keeps "jobs" from matching "jobs_total 4"; a sample with labels is found only if
// the name includes them.
double MetricSample(std::string_view metrics, std::string_view name) {
  size_t at = 0;
  while ((at = metrics.find(std::string(name) + " ", at)) != std::string_view::npos) {
    // A match counts only at the start of a line, so "jobs" is not found inside "old_jobs 3". stod
    // stops at the line's end.
    if (at == 0 || metrics[at - 1] == '\n')
      return std::stod(std::string(metrics.substr(at + name.size() + 1)));
    at += name.size();
  }
  return 0;
}

// Each call fetches the page anew, so values from two calls may belong to different moments.
double MetricSample(int metrics_port, std::string_view name) {
  return MetricSample(Get(metrics_port, "/metrics", {}, Auth::kNone).body, name);
}

}  // namespace korvanta::test
