#include "server/Connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/MemoryAccount.h"
#include "common/Text.h"
#include "server/AnswerWriter.h"
#include "server/Awaiting.h"
#include "server/ClientAddress.h"
#include "server/Message.h"

namespace korvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// "203.0.113.5:41234", as the access line names a client.
std::string PeerText(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

Listener::Connection::Connection(Listener& owner, tcp::socket socket, const tcp::endpoint& from)
    : listener(owner),
      stream(std::move(socket)),
      peer(from),
      client(Plain(from.address())),
      trusted(owner.settings_.trusted_proxies.Contains(client)),
      entry(owner.admission_, client, trusted),
      turn(owner.context_, asio::steady_timer::time_point::max()) {
  // The declared length is weighed once the head is read, so that the head is there for the answer.
  parser.body_limit(boost::none);
  // The admission wakes a connection still sending by ending its read (it is dropped to make room, or
  // the server stops), and one waiting for its turn by ending that wait.
  entry.wake = [this] {
    boost::system::error_code ignored;
    if (phase == Phase::kReading) stream.socket().cancel(ignored);
    turn.cancel();
  };
  listener.connections_.insert(this);
}

Listener::Connection::~Connection() {
  // A sign-in that got no verdict (refused before it ran, or its client left) gives its token back.
  if (sign_in)
    listener.admission_.SignInSettled(client, record.route, false, std::chrono::steady_clock::now());
  // The addresses' texts are put together only for the access line.
  std::string peer_text, client_text;
  if (listener.observer_.AccessLines()) {
    peer_text = PeerText(peer);
    if (Stated()) client_text = client.to_string();
  }
  record.peer = peer_text;
  record.client = client_text;
  record.method = method;
  record.path = path;
  record.duration = std::chrono::steady_clock::now() - start;
  listener.observer_.Access(record);
  if (large) listener.ReturnMemorySoon();
  listener.connections_.erase(this);
  // The last connection of a stop ended: nothing is left to drain.
  if (listener.stopping_ && listener.connections_.empty()) listener.stop_drain_timer_.cancel();
}

asio::awaitable<boost::system::error_code> Listener::ReadRequest(Connection& connection, Request& request,
                                                                 HeadVerdict& verdict,
                                                                 MemoryCharge& body_charge,
                                                                 std::optional<Response>& early) {
  boost::system::error_code error;
  // Beyond a bound a connection is answered with the 500 text at once, never closed silently: a phone
  // takes a closed connection for a network fault.
  if (const auto refused = admission_.Arrived(connection.entry)) early = TooMany(*refused);
  if (!early && connection.trusted) {
    std::optional<asio::ip::address> stated;
    connection.stream.expires_after(settings_.head_timeout);
    error = co_await ReadProxyHeader(connection.stream, connection.buffer, stated);
    if (stated) connection.StateClient(*stated);
    // The connection is counted for the client the proxy stated, under that client's bound.
    if (!error) {
      if (const auto refused = admission_.ClientStated(connection.entry, connection.client))
        early = TooMany(*refused);
    }
  }
  if (!error && !early) error = co_await ReadHead(connection);

  // The head decides whether the body is read at all, and how much of it: the client's guesses, the
  // pipeline's verdict (its credentials, its route, the body limit) and the memory.
  if (!error && !early) {
    admission_.HeadRead(connection.entry);
    request = HeadOf(connection.parser.get());
    connection.method = request.method;
    connection.path = request.path;
    connection.target = connection.parser.get().target();
    early = AtHead(connection, request, verdict);
  }
  if (!error && !early && !connection.parser.is_done())
    error = co_await ReadBody(connection, body_charge, early);
  co_return error;
}

asio::awaitable<boost::system::error_code> Listener::ReadHead(Connection& connection) {
  // Most heads have arrived with the connection: read them at once (the socket is non-blocking from its
  // accept), and wait (under the head deadline) only for what has not.
  boost::system::error_code error;
  http::read_header(connection.stream.socket(), connection.buffer, connection.parser, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    connection.stream.expires_after(settings_.head_timeout);
    std::size_t ignored_size = 0;
    std::tie(error, ignored_size) =
        co_await http::async_read_header(connection.stream, connection.buffer, connection.parser, kTuple);
  }
  co_return error;
}

std::optional<Response> Listener::AtHead(Connection& connection, Request& request, HeadVerdict& verdict) {
  const auto now = std::chrono::steady_clock::now();
  // Behind a trusted proxy that forwards HTTP, its X-Forwarded-For names the client.
  if (connection.trusted) {
    std::vector<std::string_view> forwarded_for;
    for (const auto& [name, value] : request.headers)
      if (EqualsIgnoringAsciiCase(name, "X-Forwarded-For")) forwarded_for.push_back(value);
    if (!forwarded_for.empty()) {
      connection.StateClient(settings_.trusted_proxies.ClientBehind(connection.client, forwarded_for));
      if (const auto refused = admission_.ClientStated(connection.entry, connection.client))
        return TooMany(*refused);
    }
  }
  if (connection.Stated()) request.client = connection.client.to_string();
  // An address that used up its wrong Basic pairs is refused before its credentials are looked at.
  Router::Match match = pipeline_.Route(request);
  if (!admission_.GuessesAllowed(connection.client, GuessKind::kCredentials, match.route, now))
    return TooMany(RefusalReason::kGuessing);
  const std::uint64_t declared = connection.parser.content_length().value_or(0);
  verdict = pipeline_.AtHead(request, std::move(match), declared, settings_.body_limit);
  const std::string_view route = verdict.match.route;
  if (verdict.guessed) admission_.WrongCredentials(connection.client, route, now);
  if (verdict.answer) return std::move(verdict.answer);
  // A sign-in from an address that used up its refused sign-ins is refused before its body is read; else
  // its token is taken now and given back once it is answered other than refused.
  if (verdict.match.sign_in && !verdict.refusal) {
    if (!admission_.GuessesAllowed(connection.client, GuessKind::kSignIn, route, now))
      return TooMany(RefusalReason::kGuessing);
    admission_.SignInLetIn(connection.client, now);
    connection.sign_in = true;
  }
  // A body that could never fit in memory is refused at once; others are charged as their bytes arrive.
  if (const auto refused = admission_.BodyCouldFit(declared)) return TooMany(*refused);
  connection.parser.body_limit(verdict.body_limit);
  return std::nullopt;
}

asio::awaitable<boost::system::error_code> Listener::ReadBody(Connection& connection, MemoryCharge& charge,
                                                              std::optional<Response>& refusal) {
  http::request_parser<http::string_body>& parser = connection.parser;
  // A client that asks whether its body is welcome before sending it (curl and .NET HttpClient do so
  // for larger uploads) would otherwise wait a second or more for an answer that never comes.
  if (parser.get().version() >= 11 &&
      EqualsIgnoringAsciiCase(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
    connection.stream.expires_after(settings_.stall_timeout);
    auto [continue_error, continue_size] = co_await http::async_write(connection.stream, proceed, kTuple);
    if (continue_error) co_return http::error::end_of_stream;  // the client is gone
  }
  // Read a body in large pieces: uploads run to megabytes.
  constexpr std::uint64_t kPiece = 64 * 1024;
  connection.buffer.reserve(kPiece);
  const auto body_start = std::chrono::steady_clock::now();
  const auto body_end = body_start + settings_.body_max_time;
  const boost::optional<std::uint64_t> declared = parser.content_length();
  std::uint64_t received = 0;
  boost::system::error_code error;
  while (!error && !parser.is_done()) {
    // The next piece is read only once the memory admits it: until then the body stays in the socket.
    const std::uint64_t next =
        declared ? std::min(kPiece, *declared - std::min(*declared, received)) : kPiece;
    if (!admission_.MayGrow(connection.entry, next)) {
      const auto waited_from = std::chrono::steady_clock::now();
      asio::steady_timer look_again(context_);
      while (!admission_.MayGrow(connection.entry, next)) {
        if (stopping_) co_return asio::error::operation_aborted;
        if (std::chrono::steady_clock::now() - waited_from >= settings_.admission.queue_wait) {
          refusal = TooMany(admission_.HeldBackBy(connection.entry, next));
          co_return boost::system::error_code();
        }
        // Memory given back on the workers wakes no one here: look again now and then.
        look_again.expires_after(std::chrono::milliseconds(20));
        co_await look_again.async_wait(kTuple);
      }
    }
    connection.stream.expires_at(std::min(
        body_end, Pace{settings_.stall_timeout, settings_.min_rate}.NextReadBy(body_start, received)));
    size_t read = 0;
    std::tie(error, read) =
        co_await http::async_read_some(connection.stream, connection.buffer, parser, kTuple);
    received += read;
    const std::size_t held = parser.get().body().size();
    if (held > charge.Bytes()) {
      admission_.BodyGrew(connection.entry, held - charge.Bytes());
      charge.Resize(held);
    }
  }
  co_return error;
}

}  // namespace korvanta
