#include "server/Listener.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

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

Response PlainAnswer(int status, std::string text) {
  Response response;
  response.status = status;
  response.Send(std::move(text));
  return response;
}

}  // namespace

std::string DecodeBody(std::string bytes, std::string_view content_type) {
  const std::string type = boost::algorithm::to_upper_copy(std::string(content_type));
  if (type.find("CHARSET") == std::string::npos || type.find("UTF-8") != std::string::npos) return bytes;
  if (type.find("ISO-8859-1") != std::string::npos || type.find("ANSI") != std::string::npos)
    return Latin1ToUtf8(bytes);
  if (type.find("ASCII") != std::string::npos) {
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

void Listener::Run() {
  asio::co_spawn(context_, Accept(), asio::detached);
  // One thread per connection that may be in progress, plus one that keeps accepting and refusing while
  // all of them wait on the database.
  std::vector<std::thread> threads;
  for (int i = 0; i < settings_.max_connections; ++i)
    threads.emplace_back([this] { context_.run(); });
  context_.run();
  for (std::thread& thread : threads)
    thread.join();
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
    ++active_;
    asio::co_spawn(context_, Serve(std::move(socket)), [this](std::exception_ptr) { --active_; });
  }
}

asio::awaitable<void> Listener::Serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(settings_.body_limit);

  stream.expires_after(settings_.head_timeout);
  auto [error, ignored_size] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  while (!error && !parser.is_done()) {
    stream.expires_after(settings_.stall_timeout);
    std::tie(error, ignored_size) = co_await http::async_read_some(stream, buffer, parser, kTuple);
  }

  Response response;
  if (!error) {
    Request request = ToRequest(parser.release());
    response = pipeline_.Handle(request);  // may block this thread on the database
  } else if (error == http::error::body_limit) {
    response = PlainAnswer(413, "Request body too large");
  } else if (error == http::error::header_limit) {
    response = PlainAnswer(431, "Request header too large");
  } else if (error == beast::error::timeout || error == http::error::end_of_stream ||
             error == asio::error::eof || error == asio::error::connection_reset ||
             error == http::error::partial_message) {
    co_return;  // the client went away or stalled: nobody is listening for an answer
  } else {
    response = PlainAnswer(400, "Bad Request");
  }

  BeastResponse message = ToBeastResponse(std::move(response));
  http::response_serializer<http::string_body> serializer(message);
  while (!serializer.is_done()) {
    stream.expires_after(settings_.stall_timeout);
    auto [write_error, written] = co_await http::async_write_some(stream, serializer, kTuple);
    if (write_error) co_return;
  }
  asio::co_spawn(context_, Linger(std::move(stream)), asio::detached);
}

asio::awaitable<void> Listener::Refuse(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  BeastResponse message = ToBeastResponse(PlainAnswer(500, std::string(kTooManyConnections)));
  stream.expires_after(std::chrono::seconds(5));
  auto [error, written] = co_await http::async_write(stream, message, kTuple);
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
