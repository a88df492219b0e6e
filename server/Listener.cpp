#include "server/Listener.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "common/MemoryAccount.h"
#include "server/AcceptOwned.h"
#include "server/AnswerWriter.h"
#include "server/Awaiting.h"
#include "server/Connection.h"
#include "server/LoopWork.h"
#include "server/Message.h"
#include "server/Observe.h"

namespace korvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

ListenerSettings ListenerSettingsFrom(const DeploymentSettings& deployment, unsigned short port) {
  return {
      .port = port,
      .admission = {.max_pending = deployment.max_pending,
                    .max_pending_per_address = deployment.max_pending_per_address,
                    .max_waiting = deployment.max_waiting,
                    .max_waiting_per_address = deployment.max_waiting_per_address,
                    .queue_wait = std::chrono::seconds(deployment.queue_wait),
                    .memory_share = deployment.memory_share,
                    .guess_burst = deployment.guess_burst,
                    .guess_per_minute = deployment.guess_per_minute,
                    .ipv6_prefix = deployment.ipv6_prefix},
      .head_timeout = std::chrono::seconds(deployment.head_timeout),
      .stall_timeout = std::chrono::seconds(deployment.stall_timeout),
      .min_rate = deployment.body_min_rate,
      .body_max_time = std::chrono::seconds(deployment.body_max_time),
      .body_limit = deployment.body_limit,
      // A list's build compresses on several cores of its own: by default half the cores build lists at once.
      .list_builds = deployment.list_builds > 0
                         ? deployment.list_builds
                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)),
      .share_lists = deployment.share_lists,
      .small_lists_on_loop = deployment.db_pool_size > 0,
      .stop_drain = std::chrono::seconds(deployment.stop_drain),
      .trusted_proxies = TrustedProxies(deployment.trusted_proxies),
      .guess_report = std::chrono::seconds(deployment.guess_report),
  };
}

Listener::Listener(const Pipeline& pipeline, const Observer& observer, ListenerSettings settings,
                   MemoryAccount& memory, Spool* spool)
    : pipeline_(pipeline),
      observer_(observer),
      settings_(settings),
      memory_(memory),
      spool_(spool),
      acceptor_(context_),
      admission_(settings.admission, memory, observer),
      trim_timer_(context_),
      report_timer_(context_),
      line_(context_, admission_, settings.list_builds, settings.share_lists, settings.admission.queue_wait),
      stop_drain_timer_(context_) {}

void Listener::Open() {
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), settings_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(settings_.backlog);
  acceptor_.non_blocking(true);  // connections are taken without waiting (see Accept)
}

void Listener::Adopt(int listening_descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(listening_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening_descriptor);
  acceptor_.non_blocking(true);  // the service manager may hand it over blocking
}

unsigned short Listener::Port() const {
  return acceptor_.local_endpoint().port();
}

void Listener::Stop() {
  asio::post(context_, [this] {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    trim_timer_.cancel();
    report_timer_.cancel();  // what was guessed so far is reported at once
    // Requests still waiting for their turn are answered with the refusal text now (never a silent
    // close); connections still sending their request may finish it during the drain.
    admission_.Stop();
    if (connections_.empty()) return;
    stop_drain_timer_.expires_after(settings_.stop_drain);
    stop_drain_timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      // Connections still sending get the refusal text; lists still waiting or being built, and every
      // answer being written, are cut; uploads go on.
      admission_.CutSending();
      for (Connection* connection : connections_) {
        if (!connection->list && !connection->writing) continue;
        connection->cut = true;
        boost::system::error_code cancel_error;
        connection->stream.socket().cancel(cancel_error);
        connection->turn.cancel();
      }
    });
  });
}

void Listener::ReturnMemorySoon() {
  // Freed blocks of the rows and texts of a large list stay in the heaps of the threads that used them;
  // trimming gives their pages back. Once a second at most, after the last large request, on a worker.
  if (!acceptor_.is_open()) return;  // stopping: the process ends soon
  trim_timer_.expires_after(std::chrono::seconds(1));
  trim_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error && workers_ != nullptr && acceptor_.is_open()) asio::post(*workers_, [] { malloc_trim(0); });
  });
}

asio::awaitable<void> Listener::ReportGuesses() {
  while (!stopping_) {
    report_timer_.expires_after(settings_.guess_report);
    auto [error] = co_await report_timer_.async_wait(kTuple);
    const auto now = std::chrono::steady_clock::now();
    admission_.ReportGuesses(now, now - reported_at_);
    reported_at_ = now;
    if (error) break;
  }
}

void Listener::Run() {
  // This thread does the socket work of every connection: accepting, reading, refusing, writing. The
  // pipeline of each request runs on a worker of its own, one per place, so handlers waiting on the
  // database hold up neither each other nor the sockets.
  asio::thread_pool workers(static_cast<size_t>(settings_.admission.places));
  workers_ = &workers;
  // Lists are built on workers of their own, which yield the processor to everything else (see ListLine).
  asio::thread_pool builders(static_cast<size_t>(settings_.admission.places));
  LoopWork loop_work(context_, workers);
  line_.SetWorkers(&workers, &builders, settings_.small_lists_on_loop ? &loop_work : nullptr);
  asio::co_spawn(context_, Accept(), asio::detached);
  asio::co_spawn(context_, ReportGuesses(), asio::detached);
  context_.run();
  builders.join();
  workers.join();
  line_.SetWorkers(nullptr, nullptr, nullptr);
  workers_ = nullptr;
}

asio::awaitable<void> Listener::Accept() {
  boost::system::error_code error;
  while (acceptor_.is_open()) {
    tcp::endpoint peer;  // comes with the connection (no getpeername call of its own)
    tcp::socket socket = AcceptOwned(acceptor_, peer, error);
    if (!error) {
      asio::co_spawn(context_, Serve(std::move(socket), peer), asio::detached);
      // Its head is read before the next connection is taken: connections are served as they came.
      co_await asio::post(context_, kTuple);
    } else if (error == asio::error::would_block) {
      // All that waited are taken. The wait is in place before the loop next looks for events, so a
      // connection that comes from now on wakes it.
      co_await acceptor_.async_wait(tcp::acceptor::wait_read, kTuple);
    } else {
      // Out of descriptors, or a connection reset before it was taken: keep serving the others, and try
      // again shortly (the wait above would end at once while a connection waits, and the loop would spin).
      asio::steady_timer pause(context_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
    }
  }
}

std::shared_ptr<const ReadyAnswer> Listener::Refused(RefusalReason reason) const {
  return Ready(TooMany(reason), &memory_);
}

Response Listener::TooMany(RefusalReason reason) const {
  observer_.Refusal(reason);
  return PlainAnswer(500, std::string(kTooManyConnections));
}

asio::awaitable<bool> Listener::Write(Connection& connection, const ReadyAnswer& answer) {
  connection.record.status = answer.wire.message.result_int();
  connection.writing = true;
  const Written end =
      co_await WriteAnswer(connection.stream.socket(), answer, {settings_.stall_timeout, settings_.min_rate},
                           connection.record.bytes_sent, connection.cut);
  if (end != Written::kWhole) connection.record.answer_bytes = WireSize(answer);
  if (end == Written::kStopped) connection.record.outcome = "stopped";
  if (end == Written::kCut) connection.record.outcome = "cut";
  if (end == Written::kFailed) connection.record.outcome = "left";
  co_return end == Written::kWhole;
}

asio::awaitable<void> Listener::Serve(tcp::socket socket, tcp::endpoint peer) {
  Connection connection(*this, std::move(socket), peer);
  std::optional<Response> early;  // an answer given before the pipeline runs
  Request request;
  HeadVerdict verdict;
  MemoryCharge body_charge(&memory_, 0);
  const boost::system::error_code error =
      co_await ReadRequest(connection, request, verdict, body_charge, early);

  std::shared_ptr<const ReadyAnswer> answer;
  bool read_whole = false;  // the whole request was read: nothing of it is left unread
  connection.phase = Connection::Phase::kAnswering;
  if (connection.entry.Evicted() && error == asio::error::operation_aborted) {
    answer = Refused(RefusalReason::kPending);  // dropped to make room in a flood
  } else if (stopping_ && error == asio::error::operation_aborted) {
    answer = Refused(RefusalReason::kStopping);  // still sending when the stop's drain passed
  } else if (early) {
    answer = Ready(std::move(*early), &memory_);
  } else if (error == http::error::body_limit) {
    answer = Ready(verdict.TakeOverLimitAnswer(), &memory_);
  } else if (error == http::error::header_limit) {
    answer = Ready(PlainAnswer(431, "Request header too large"), &memory_);
  } else if (error == beast::error::timeout || error == http::error::end_of_stream ||
             error == asio::error::eof || error == asio::error::connection_reset ||
             error == http::error::partial_message) {
    co_return;  // the client went away or stalled: nobody is listening for an answer
  } else if (error) {
    answer = Ready(PlainAnswer(400, "Bad Request"), &memory_);
  } else {
    read_whole = true;
    request.body = std::move(connection.parser.release().body());
    answer = co_await AnswerInTurn(connection, std::move(request), std::move(verdict));
    if (!answer) co_return;
    connection.record.route = answer->route;
    if (answer->refused) observer_.Refusal(*answer->refused);
    if (std::exchange(connection.sign_in, false)) {
      admission_.SignInSettled(connection.client, answer->route, answer->sign_in_refused,
                               std::chrono::steady_clock::now());
    }
  }
  constexpr std::size_t kLarge = 1 << 20;
  connection.large = body_charge.Bytes() >= kLarge || answer->wire.body->size() >= kLarge || answer->spooled;
  body_charge.Resize(0);
  admission_.BodyGone(connection.entry);
  // The rest of a body left unread when the answer came from its head (a refusal, 401, 413).
  std::uint64_t unread = 0;
  if (!read_whole && connection.parser.content_length()) {
    const std::uint64_t declared = *connection.parser.content_length();
    unread = declared - std::min(declared, connection.parser.get().body().size() + connection.buffer.size());
  }
  if (!co_await Write(connection, *answer)) co_return;
  // Closing with bytes unread would make the kernel reset the connection, which can destroy the answer
  // before the client has read it: then the server lingers. A request read whole, with nothing after it,
  // is closed at once (a FIN follows the answer), as nginx does.
  if (read_whole && connection.buffer.size() == 0) co_return;
  Linger(std::move(connection.stream), connection.client, unread);
}

// Ends the answer, then reads what the client may still be sending, so that closing does not reset the
// connection before the client has read the answer: a client that writes its whole body before it reads
// (OkHttp, Node's fetch) then reads the refusal, 401 or 413 the server gave from the head. A body left
// unread of a length the client declared is read up to that length (not beyond the body limit and 8 MiB
// more), 30 s in all and 5 s between reads; anything else briefly. Lingering connections count among
// their address's connections still sending.
void Listener::Linger(beast::tcp_stream stream, const asio::ip::address& client, std::uint64_t expected) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  asio::co_spawn(context_, ReadLeftovers(std::move(stream), client, expected), asio::detached);
}

asio::awaitable<void> Listener::ReadLeftovers(beast::tcp_stream stream, const asio::ip::address& client,
                                              std::uint64_t expected) {
  constexpr std::uint64_t kBriefly = 256 * 1024;
  const bool whole_body = expected != 0 && expected <= settings_.body_limit + 8 * 1024 * 1024;
  // A body read to its end counts among its address's connections still sending; a brief read among the
  // lingering connections, at most as many as may be still sending.
  std::optional<Admission::Entry> entry;
  if (whole_body) {
    entry.emplace(admission_, client, false);
    entry->wake = [&stream] {
      boost::system::error_code ignored;
      stream.socket().cancel(ignored);
    };
    if (admission_.Arrived(*entry)) co_return;  // too many already: closed now
    admission_.HeadRead(*entry);                // never dropped to make room: it has had its answer
  } else if (lingering_ >= settings_.admission.max_pending) {
    co_return;
  }
  ++lingering_;
  co_await DiscardRest(stream, whole_body ? expected : kBriefly, std::chrono::seconds(whole_body ? 30 : 2),
                       std::chrono::seconds(whole_body ? 5 : 2), stopping_);
  --lingering_;
}

}  // namespace korvanta
