#include "server/Listener.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "common/MemoryAccount.h"
#include "common/Text.h"
#include "server/AnswerWriter.h"
#include "server/Message.h"
#include "server/Observe.h"
#include "server/OnWorker.h"

namespace korvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "203.0.113.5:41234", as the access line names a client.
std::string PeerText(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

// One connection: its socket, what has been read of its request, its standing with the admission, and what
// its access line says, reported however the connection ends.
struct Listener::Visit {
  Visit(Listener& owner, tcp::socket socket, const tcp::endpoint& peer)
      : listener(owner),
        stream(std::move(socket)),
        client(Plain(peer.address())),
        trusted(owner.settings_.trusted_proxies.Contains(client)),
        peer_text(PeerText(peer)),
        client_text(client.to_string()),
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
    listener.visits_.insert(this);
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  ~Visit() {
    // A sign-in that got no verdict (refused before it ran, or its client left) gives its token back.
    if (sign_in)
      listener.admission_.SignInSettled(client, record.route, false, std::chrono::steady_clock::now());
    record.peer = peer_text;
    if (Stated()) record.client = client_text;
    record.method = method;
    record.path = path;
    record.duration = std::chrono::steady_clock::now() - start;
    listener.observer_.Access(record);
    if (large) listener.ReturnMemorySoon();
    listener.visits_.erase(this);
    // The last connection of a stop ended: nothing is left to drain.
    if (listener.stopping_ && listener.visits_.empty()) listener.stop_drain_timer_.cancel();
  }

  // A trusted proxy named a client other than itself.
  bool Stated() const { return client_text != peer_text.substr(0, peer_text.rfind(':')); }
  void StateClient(const asio::ip::address& stated) {
    client = stated;
    client_text = client.to_string();
  }

  Listener& listener;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Who it is: the peer, or the client a trusted proxy stated (once its PROXY header or head is read).
  asio::ip::address client;
  bool trusted;  // the peer is a trusted proxy
  std::string peer_text;
  std::string client_text;
  Admission::Entry entry;
  asio::steady_timer turn;  // waits for a place or a build, until the request's deadline
  bool sign_in = false;     // a sign-in holding a token of its client's guessing limit
  std::string method;       // of the head, once read
  std::string path;
  std::string target;  // as sent: with the path, the query that picks a list
  AccessRecord record;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool large = false;  // a large body or answer passed: the memory goes back to the system soon after
  // Still sending its request, or whole and being answered.
  enum class Phase { kReading, kAnswering } phase = Phase::kReading;
  bool list = false;     // a GET list: at a stop it may be cut once the drain has passed
  bool writing = false;  // its answer is being written
  bool cut = false;      // cut by a stop
};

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
}

void Listener::Adopt(int listening_descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(listening_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening_descriptor);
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
    if (visits_.empty()) return;
    stop_drain_timer_.expires_after(settings_.stop_drain);
    stop_drain_timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      // Connections still sending get the refusal text; lists still waiting or being built, and every
      // answer being written, are cut; uploads go on.
      admission_.CutSending();
      for (Visit* visit : visits_) {
        if (!visit->list && !visit->writing) continue;
        visit->cut = true;
        boost::system::error_code cancel_error;
        visit->stream.socket().cancel(cancel_error);
        visit->turn.cancel();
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
  line_.SetWorkers(&workers, &builders);
  asio::co_spawn(context_, Accept(), asio::detached);
  asio::co_spawn(context_, ReportGuesses(), asio::detached);
  context_.run();
  builders.join();
  workers.join();
  line_.SetWorkers(nullptr, nullptr);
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
    boost::system::error_code gone;
    const tcp::endpoint peer = socket.remote_endpoint(gone);
    if (!gone) asio::co_spawn(context_, Serve(std::move(socket), peer), asio::detached);
  }
}

std::shared_ptr<const Built> Listener::Refused(RefusalReason reason) const {
  return Ready(TooMany(reason), &memory_);
}

Response Listener::TooMany(RefusalReason reason) const {
  observer_.Refusal(reason);
  return PlainAnswer(500, std::string(kTooManyConnections));
}

std::optional<Response> Listener::AtHead(Visit& visit, Request& request, HeadVerdict& verdict) {
  const auto now = std::chrono::steady_clock::now();
  // Behind a trusted proxy that forwards HTTP, its X-Forwarded-For names the client.
  if (visit.trusted) {
    std::vector<std::string_view> forwarded_for;
    for (const auto& [name, value] : request.headers)
      if (EqualsIgnoringAsciiCase(name, "X-Forwarded-For")) forwarded_for.push_back(value);
    if (!forwarded_for.empty()) {
      visit.StateClient(settings_.trusted_proxies.ClientBehind(visit.client, forwarded_for));
      if (const auto refused = admission_.ClientStated(visit.entry, visit.client)) return TooMany(*refused);
    }
  }
  if (visit.Stated()) request.client = visit.client_text;
  // An address that used up its wrong Basic pairs is refused before its credentials are looked at.
  if (!admission_.GuessesAllowed(visit.client, GuessKind::kCredentials, pipeline_.RouteOf(request), now))
    return TooMany(RefusalReason::kGuessing);
  const std::uint64_t declared = visit.parser.content_length().value_or(0);
  verdict = pipeline_.AtHead(request, declared, settings_.body_limit);
  const std::string_view route = verdict.match.route;
  if (verdict.guessed) admission_.WrongCredentials(visit.client, route, now);
  if (verdict.answer) return std::move(verdict.answer);
  // A sign-in from an address that used up its refused sign-ins is refused before its body is read; else
  // its token is taken now and given back once it is answered other than refused.
  if (verdict.match.sign_in && !verdict.refusal) {
    if (!admission_.GuessesAllowed(visit.client, GuessKind::kSignIn, route, now))
      return TooMany(RefusalReason::kGuessing);
    admission_.SignInLetIn(visit.client, now);
    visit.sign_in = true;
  }
  // A body that could never fit in memory is refused at once; others are charged as their bytes arrive.
  if (const auto refused = admission_.BodyCouldFit(declared)) return TooMany(*refused);
  visit.parser.body_limit(verdict.body_limit);
  return std::nullopt;
}

asio::awaitable<boost::system::error_code> Listener::ReadHead(Visit& visit) {
  // Most heads have arrived with the connection: read them at once, and wait (under the head deadline)
  // only for what has not.
  boost::system::error_code error;
  visit.stream.socket().non_blocking(true, error);
  if (!error) http::read_header(visit.stream.socket(), visit.buffer, visit.parser, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    visit.stream.expires_after(settings_.head_timeout);
    std::size_t ignored_size = 0;
    std::tie(error, ignored_size) =
        co_await http::async_read_header(visit.stream, visit.buffer, visit.parser, kTuple);
  }
  co_return error;
}

asio::awaitable<boost::system::error_code> Listener::ReadBody(Visit& visit, MemoryCharge& charge,
                                                              std::optional<Response>& refusal) {
  http::request_parser<http::string_body>& parser = visit.parser;
  // A client that asks whether its body is welcome before sending it (curl and .NET HttpClient do so
  // for larger uploads) would otherwise wait a second or more for an answer that never comes.
  if (parser.get().version() >= 11 &&
      EqualsIgnoringAsciiCase(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
    visit.stream.expires_after(settings_.stall_timeout);
    auto [continue_error, continue_size] = co_await http::async_write(visit.stream, proceed, kTuple);
    if (continue_error) co_return http::error::end_of_stream;  // the client is gone
  }
  // Read a body in large pieces: uploads run to megabytes.
  constexpr std::uint64_t kPiece = 64 * 1024;
  visit.buffer.reserve(kPiece);
  const auto body_start = std::chrono::steady_clock::now();
  const auto body_end = body_start + settings_.body_max_time;
  const boost::optional<std::uint64_t> declared = parser.content_length();
  std::uint64_t received = 0;
  boost::system::error_code error;
  while (!error && !parser.is_done()) {
    // The next piece is read only once the memory admits it: until then the body stays in the socket.
    const std::uint64_t next =
        declared ? std::min(kPiece, *declared - std::min(*declared, received)) : kPiece;
    if (!admission_.MayGrow(visit.entry, next)) {
      const auto waited_from = std::chrono::steady_clock::now();
      asio::steady_timer look_again(context_);
      while (!admission_.MayGrow(visit.entry, next)) {
        if (stopping_) co_return asio::error::operation_aborted;
        if (std::chrono::steady_clock::now() - waited_from >= settings_.admission.queue_wait) {
          refusal = TooMany(admission_.HeldBackBy(visit.entry, next));
          co_return boost::system::error_code();
        }
        // Memory given back on the workers wakes no one here: look again now and then.
        look_again.expires_after(std::chrono::milliseconds(20));
        co_await look_again.async_wait(kTuple);
      }
    }
    visit.stream.expires_at(std::min(
        body_end, Pace{settings_.stall_timeout, settings_.min_rate}.NextReadBy(body_start, received)));
    size_t read = 0;
    std::tie(error, read) = co_await http::async_read_some(visit.stream, visit.buffer, parser, kTuple);
    received += read;
    const std::size_t held = parser.get().body().size();
    if (held > charge.Bytes()) {
      admission_.BodyGrew(visit.entry, held - charge.Bytes());
      charge.Resize(held);
    }
  }
  co_return error;
}

asio::awaitable<bool> Listener::Write(Visit& visit, const Built& answer) {
  visit.record.status = answer.wire.message.result_int();
  visit.writing = true;
  const Written end =
      co_await WriteAnswer(visit.stream.socket(), answer, {settings_.stall_timeout, settings_.min_rate},
                           visit.record.bytes_sent, visit.cut);
  if (end != Written::kWhole) visit.record.answer_bytes = WireSize(answer);
  if (end == Written::kStopped) visit.record.outcome = "stopped";
  if (end == Written::kCut) visit.record.outcome = "cut";
  if (end == Written::kFailed) visit.record.outcome = "left";
  co_return end == Written::kWhole;
}

asio::awaitable<void> Listener::Serve(tcp::socket socket, tcp::endpoint peer) {
  Visit visit(*this, std::move(socket), peer);
  std::optional<Response> early;  // an answer given before the pipeline runs
  boost::system::error_code error;
  // Beyond a bound a connection is answered with the 500 text at once, never closed silently: a phone
  // takes a closed connection for a network fault.
  if (const auto refused = admission_.Arrived(visit.entry)) early = TooMany(*refused);
  if (!early && visit.trusted) {
    std::optional<asio::ip::address> stated;
    visit.stream.expires_after(settings_.head_timeout);
    error = co_await ReadProxyHeader(visit.stream, visit.buffer, stated);
    if (stated) visit.StateClient(*stated);
    // The connection is counted for the client the proxy stated, under that client's bound.
    if (!error) {
      if (const auto refused = admission_.ClientStated(visit.entry, visit.client)) early = TooMany(*refused);
    }
  }
  if (!error && !early) error = co_await ReadHead(visit);

  // The head decides whether the body is read at all, and how much of it: the client's guesses, the
  // pipeline's verdict (its credentials, its route, the body limit) and the memory.
  Request request;
  HeadVerdict verdict;
  MemoryCharge body_charge(&memory_, 0);
  if (!error && !early) {
    admission_.HeadRead(visit.entry);
    request = HeadOf(visit.parser.get());
    visit.method = request.method;
    visit.path = request.path;
    visit.target = visit.parser.get().target();
    early = AtHead(visit, request, verdict);
  }
  if (!error && !early && !visit.parser.is_done()) error = co_await ReadBody(visit, body_charge, early);

  std::shared_ptr<const Built> answer;
  bool read_whole = false;  // the whole request was read: nothing of it is left unread
  visit.phase = Visit::Phase::kAnswering;
  if (visit.entry.Evicted() && error == asio::error::operation_aborted) {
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
    request.body = std::move(visit.parser.release().body());
    answer = co_await Answer(visit, std::move(request), std::move(verdict));
    if (!answer) co_return;
    visit.record.route = answer->route;
    if (answer->refused) observer_.Refusal(*answer->refused);
    if (std::exchange(visit.sign_in, false)) {
      admission_.SignInSettled(visit.client, answer->route, answer->sign_in_refused,
                               std::chrono::steady_clock::now());
    }
  }
  constexpr std::size_t kLarge = 1 << 20;
  visit.large = body_charge.Bytes() >= kLarge || answer->wire.body->size() >= kLarge || answer->spooled;
  body_charge.Resize(0);
  admission_.BodyGone(visit.entry);
  // The rest of a body left unread when the answer came from its head (a refusal, 401, 413).
  std::uint64_t unread = 0;
  if (!read_whole && visit.parser.content_length()) {
    const std::uint64_t declared = *visit.parser.content_length();
    unread = declared - std::min(declared, visit.parser.get().body().size() + visit.buffer.size());
  }
  if (!co_await Write(visit, *answer)) co_return;
  // Closing with bytes unread would make the kernel reset the connection, which can destroy the answer
  // before the client has read it: then the server lingers. A request read whole, with nothing after it,
  // is closed at once (a FIN follows the answer), as nginx does.
  if (read_whole && visit.buffer.size() == 0) co_return;
  Linger(std::move(visit.stream), visit.client, unread);
}

asio::awaitable<std::shared_ptr<const Built>> Listener::Answer(Visit& visit, Request request,
                                                               HeadVerdict verdict) {
  // The whole request waits for its turn: a place (or its list's build), at most the queue wait.
  if (const auto refused = admission_.Whole(visit.entry, std::chrono::steady_clock::now()))
    co_return Refused(*refused);
  const std::string_view route = verdict.match.route;
  // A list goes through the line, which shares its builds (lists known to be small skip the slots); any
  // other request is decoded, run through the pipeline and its answer put together on a worker, since a
  // handler may wait on the database; a request that nothing can keep waiting (the status page, refusals)
  // is answered right here. A failure there (out of memory) drops the connection.
  const bool list = request.method == "GET" && !verdict.NeverWaits();
  visit.list = list;
  if (list) {
    std::string key = visit.target;
    key += ' ';
    key += pipeline_.AnswerEncoding(request);
    auto job =
        std::make_shared<Job>(Job{pipeline_, std::move(request), std::move(verdict), &memory_, spool_});
    const std::shared_ptr<ListLine::Build> build = line_.Enter(
        std::move(key), route, [job] { return (*job)(); }, visit.client);
    const BuildOutcome outcome = co_await AwaitBuild(visit, *build);
    admission_.StopWaiting(visit.entry);
    switch (outcome) {
      case BuildOutcome::kDone:
        co_return build->result;
      case BuildOutcome::kLate:
        co_return Refused(stopping_ ? RefusalReason::kStopping : RefusalReason::kConnections);
      case BuildOutcome::kLeft:
      case BuildOutcome::kStopped:
        visit.record.route = route;
        visit.record.outcome = outcome == BuildOutcome::kStopped ? "stopped" : "abandoned";
        if (outcome == BuildOutcome::kLeft) observer_.Abandoned(route);
        co_return nullptr;
    }
  }
  const bool placed = co_await AwaitPlace(visit);
  admission_.StopWaiting(visit.entry);
  if (!placed) co_return Refused(stopping_ ? RefusalReason::kStopping : RefusalReason::kConnections);
  constexpr std::size_t kImmediateBody = 64 * 1024;
  const bool immediate = request.body.size() <= kImmediateBody && verdict.NeverWaits();
  Job job{pipeline_, std::move(request), std::move(verdict), &memory_, spool_};
  std::shared_ptr<const Built> answer;
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  if (immediate) {
    answer = job();
  } else {
    answer = co_await OnWorker(*workers_, std::move(job));
  }
  // The place is given back as soon as the answer is ready to go out, so that a client that connects
  // again the moment it has read its answer finds it free.
  admission_.GivePlaceBack(visit.entry);
  co_return answer;
}

asio::awaitable<bool> Listener::AwaitPlace(Visit& visit) {
  if (admission_.AskPlace(visit.entry)) co_return true;
  visit.turn.expires_at(visit.entry.Deadline());
  while (!visit.entry.HoldsPlace() && !stopping_) {
    auto [error] = co_await visit.turn.async_wait(kTuple);
    if (!error) break;  // its deadline passed
  }
  co_return visit.entry.HoldsPlace();
}

asio::awaitable<Listener::BuildOutcome> Listener::AwaitBuild(Visit& visit, ListLine::Build& build) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& socket = visit.stream.socket();
  visit.turn.expires_at(visit.entry.Deadline());
  bool watching = true;
  while (!build.done) {
    if (!build.started && (stopping_ || std::chrono::steady_clock::now() >= visit.entry.Deadline())) {
      line_.Leave(build);  // its turn did not come in time
      co_return BuildOutcome::kLate;
    }
    if (build.started) admission_.StopWaiting(visit.entry);
    if (visit.cut) {  // the server is stopping and the drain has passed
      line_.Leave(build);
      co_return BuildOutcome::kStopped;
    }
    // Until its build starts, a request also waits for its deadline; while it watches its socket, it
    // also hears of a client that left.
    bool readable = false;
    if (!build.started && watching) {
      const auto woken = co_await (build.changed.async_wait(kTuple) || visit.turn.async_wait(kTuple) ||
                                   socket.async_wait(tcp::socket::wait_read, kTuple));
      readable = woken.index() == 2;
    } else if (!build.started) {
      co_await (build.changed.async_wait(kTuple) || visit.turn.async_wait(kTuple));
    } else if (watching) {
      const auto woken =
          co_await (build.changed.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
      readable = woken.index() == 1;
    } else {
      co_await build.changed.async_wait(kTuple);
    }
    if (!readable || build.done) continue;
    // The socket can be read: the client closed its side or reset the connection (it left), or sent
    // more (nothing to tell from that: stop watching).
    char byte = 0;
    boost::system::error_code peek_error;
    const std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
    if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) continue;
    watching = false;
    if (peeked > 0 && !peek_error) continue;
    line_.Leave(build);
    // A request that leaves a build already running waits for it to end, since its worker is busy.
    if (!build.started) co_return BuildOutcome::kLeft;
    while (!build.done)
      co_await build.changed.async_wait(kTuple);
    co_return BuildOutcome::kLeft;
  }
  co_return BuildOutcome::kDone;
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
