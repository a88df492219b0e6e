#include "server/Listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <utility>

#include "common/Text.h"
#include "server/Observe.h"
#include "server/OnWorker.h"

namespace korvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Request ToRequest(BeastRequest&& message) {
  Request request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  const size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = DecodeBody(std::move(message.body()), request.Header("Content-Type"));
  return request;
}

BeastResponse ToBeastResponse(Response&& response) {
  BeastResponse message(static_cast<http::status>(response.status), 11);
  message.reason(ReasonPhrase(response.status));
  message.set(http::field::connection, "close");
  if (response.HasBody()) {
    message.set(http::field::content_type,
                response.content_type.empty() ? "text/html; charset=utf-8" : response.content_type);
    message.body() = response.TakeBody();
  } else {
    // A response without a body gets the default page of its status.
    message.set(http::field::content_type, "text/html; charset=utf-8");
    message.body() = "<HTML><BODY><B>" + std::to_string(response.status) + " " +
                     std::string(ReasonPhrase(response.status)) + "</B></BODY></HTML>";
  }
  for (auto& [name, value] : response.headers)
    message.insert(name, value);
  message.prepare_payload();
  return message;
}

// When the next read or write of a body must have finished: within the stall timeout from now, and within
// the stall timeout from the start plus one second for every `min_rate` bytes moved so far.
std::chrono::steady_clock::time_point BodyDeadline(const ListenerSettings& settings,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::uint64_t moved) {
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(moved) / static_cast<double>(settings.min_rate)));
  return std::min(std::chrono::steady_clock::now() + settings.stall_timeout,
                  start + settings.stall_timeout + earned);
}

Response PlainAnswer(int status, std::string text) {
  Response response;
  response.status = status;
  response.Send(std::move(text));
  return response;
}

// An answer put together, with the route pattern the request matched (empty for none).
struct Answered {
  BeastResponse message;
  std::string_view route;
};

// The work of a request that runs on a worker: decoding the request, the pipeline (which may block on the
// database) and putting the answer together. A failure here (out of memory) gives no answer.
struct Answer {
  const Pipeline& pipeline;
  BeastRequest request;

  std::optional<Answered> operator()() {
    try {
      Request decoded = ToRequest(std::move(request));
      Response response = pipeline.Handle(decoded);
      const std::string_view route = response.route;
      return Answered{ToBeastResponse(std::move(response)), route};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// "203.0.113.5:41234", or "-" when the client has already gone.
std::string PeerOf(const tcp::socket& socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return "-";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

std::string DecodeBody(std::string bytes, std::string_view content_type) {
  const auto names = [content_type](std::string_view charset) {
    return ContainsIgnoringAsciiCase(content_type, charset);
  };
  if (!names("CHARSET") || names("UTF-8")) return bytes;
  if (names("ISO-8859-1") || names("ANSI")) return Latin1ToUtf8(bytes);
  if (names("ASCII")) {
    for (char& c : bytes)
      if (static_cast<unsigned char>(c) > 127) c = '?';
  }
  return bytes;
}

Listener::Listener(const Pipeline& pipeline, ListenerSettings settings)
    : pipeline_(pipeline), settings_(settings), acceptor_(context_) {}

void Listener::Open() {
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), settings_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(settings_.backlog);
}

unsigned short Listener::Port() const {
  return acceptor_.local_endpoint().port();
}

void Listener::Stop() {
  asio::post(context_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

// A place among the requests in progress. It is given back as soon as the answer is ready to go out (or
// the connection ends without one), so that a client that connects again the moment it has read its
// answer finds the place free.
class Listener::Place {
 public:
  explicit Place(std::atomic<int>& active) : active_(&active) { ++*active_; }
  Place(Place&& other) noexcept : active_(std::exchange(other.active_, nullptr)) {}
  Place& operator=(Place&&) = delete;
  ~Place() { Release(); }
  void Release() noexcept {
    if (active_ != nullptr) --*std::exchange(active_, nullptr);
  }

 private:
  std::atomic<int>* active_;
};

void Listener::Run() {
  // This thread does the socket work of every connection: accepting, reading, refusing, writing. The
  // pipeline of each request runs on a worker of its own, one per request that may be in progress, so
  // handlers waiting on the database hold up neither each other nor the sockets.
  asio::thread_pool workers(static_cast<size_t>(settings_.max_connections));
  workers_ = &workers;
  asio::co_spawn(context_, Accept(), asio::detached);
  context_.run();
  workers.join();
  workers_ = nullptr;
}

asio::awaitable<void> Listener::Accept() {
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(kTuple);
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
      // Out of descriptors or a connection reset before it was accepted: keep serving the others.
      asio::steady_timer pause(context_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (active_.load() >= settings_.max_connections) {
      asio::co_spawn(context_, Refuse(std::move(socket)), asio::detached);
      continue;
    }
    asio::co_spawn(context_, Serve(std::move(socket), Place(active_)), asio::detached);
  }
}

asio::awaitable<void> Listener::Serve(tcp::socket socket, Place place) {
  // What the access line and the counters say of this connection, reported however it ends.
  struct Report {
    std::string peer;
    std::string method;
    std::string path;
    AccessRecord record;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Report() {
      record.peer = peer;
      record.method = method;
      record.path = path;
      record.duration = std::chrono::steady_clock::now() - start;
      ReportAccess(record);
    }
  } report;
  report.peer = PeerOf(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(settings_.body_limit);

  stream.expires_after(settings_.head_timeout);
  auto [error, ignored_size] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (!error) {
    report.method = std::string(parser.get().method_string());
    const std::string_view target = parser.get().target();
    report.path = std::string(target.substr(0, target.find('?')));
  }
  // A client that asks whether its body is welcome before sending it (curl and .NET HttpClient do so for
  // larger uploads) would otherwise wait a second or more for an answer that never comes.
  if (!error && !parser.is_done() && parser.get().version() >= 11 &&
      EqualsIgnoringAsciiCase(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
    stream.expires_after(settings_.stall_timeout);
    auto [continue_error, continue_size] = co_await http::async_write(stream, proceed, kTuple);
    if (continue_error) co_return;
  }
  // Read a body in large pieces: uploads run to megabytes.
  if (!error && !parser.is_done()) buffer.reserve(64 * 1024);
  const auto body_start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  while (!error && !parser.is_done()) {
    stream.expires_at(BodyDeadline(settings_, body_start, received));
    size_t read = 0;
    std::tie(error, read) = co_await http::async_read_some(stream, buffer, parser, kTuple);
    received += read;
  }

  std::optional<BeastResponse> message;
  if (!error) {
    // The request is decoded, run through the pipeline (which may block on the database) and its answer
    // put together on a worker; a failure there (out of memory) drops the connection.
    Answer answer{pipeline_, parser.release()};
    std::optional<Answered> answered = co_await OnWorker(*workers_, std::move(answer));
    if (!answered) co_return;
    message = std::move(answered->message);
    report.record.route = answered->route;
  } else if (error == http::error::body_limit) {
    message = ToBeastResponse(PlainAnswer(413, "Request body too large"));
  } else if (error == http::error::header_limit) {
    message = ToBeastResponse(PlainAnswer(431, "Request header too large"));
  } else if (error == beast::error::timeout || error == http::error::end_of_stream ||
             error == asio::error::eof || error == asio::error::connection_reset ||
             error == http::error::partial_message) {
    co_return;  // the client went away or stalled: nobody is listening for an answer
  } else {
    message = ToBeastResponse(PlainAnswer(400, "Bad Request"));
  }
  place.Release();

  report.record.status = message->result_int();
  http::response_serializer<http::string_body> serializer(*message);
  const auto write_start = std::chrono::steady_clock::now();
  std::uint64_t& sent = report.record.bytes_sent;
  while (!serializer.is_done()) {
    stream.expires_at(BodyDeadline(settings_, write_start, sent));
    auto [write_error, written] = co_await http::async_write_some(stream, serializer, kTuple);
    if (write_error) co_return;
    sent += written;
  }
  asio::co_spawn(context_, Linger(std::move(stream)), asio::detached);
}

asio::awaitable<void> Listener::Refuse(tcp::socket socket) {
  const auto start = std::chrono::steady_clock::now();
  const std::string peer = PeerOf(socket);
  CountRefusal("connections");
  beast::tcp_stream stream(std::move(socket));
  BeastResponse message = ToBeastResponse(PlainAnswer(500, std::string(kTooManyConnections)));
  stream.expires_after(std::chrono::seconds(5));
  auto [error, written] = co_await http::async_write(stream, message, kTuple);
  AccessRecord record;
  record.peer = peer;
  record.status = 500;
  record.bytes_sent = written;
  record.duration = std::chrono::steady_clock::now() - start;
  ReportAccess(record);
  if (!error) asio::co_spawn(context_, Linger(std::move(stream)), asio::detached);
}

asio::awaitable<void> Listener::Linger(beast::tcp_stream stream) {
  // Ends the answer, then reads what the client may still send, so that closing does not reset the
  // connection before the client has read the answer. This no longer counts as a connection in progress.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  char sink[512];
  for (;;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (error) break;
  }
}

}  // namespace korvanta
