#include "server/Listener.h"

#include <linux/sockios.h>
#include <locale.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <optional>
#include <sstream>
#include <utility>

#include "common/MemoryAccount.h"
#include "common/Text.h"
#include "server/Message.h"
#include "server/Observe.h"
#include "server/OnWorker.h"
#include "server/Stages.h"

namespace korvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// When the next read of a body must have finished: within the stall timeout from now, and within the stall
// timeout from the start plus one second for every `min_rate` bytes read so far.
std::chrono::steady_clock::time_point BodyDeadline(const ListenerSettings& settings,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::uint64_t moved) {
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(moved) / static_cast<double>(settings.min_rate)));
  return std::min(std::chrono::steady_clock::now() + settings.stall_timeout,
                  start + settings.stall_timeout + earned);
}

// An answer ready to go out, its body charged against the memory budget until the last request sharing it
// has written it.
std::shared_ptr<const Built> Ready(Response&& response) {
  auto built = std::make_shared<Built>();
  built->route = response.route;
  built->sign_in_refused = response.sign_in_refused;
  const std::size_t uncompressed = response.uncompressed_size;
  built->wire = ToWire(std::move(response));
  built->charge = MemoryCharge(built->wire.body->size());
  built->text_size = uncompressed != 0 ? uncompressed : built->wire.body->size();
  return built;
}

// The work of a request that runs on a worker: decoding the body, the pipeline (which may block on the
// database) and putting the answer together. A failure here (out of memory) gives no answer.
struct Answer {
  const Pipeline& pipeline;
  Request request;  // with the body's bytes as received
  HeadVerdict verdict;

  std::shared_ptr<const Built> operator()() {
    try {
      request.body = DecodeBody(std::move(request.body), request.Header("Content-Type"));
      return Ready(pipeline.Handle(request, std::move(verdict)));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

// "203.0.113.5:41234", as the access line names a client.
std::string PeerText(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// The bytes written to `socket` that its peer has not taken yet (still in the kernel's send queue).
std::uint64_t Unsent(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

bool OverBudget(std::uint64_t more) {
  return !MemoryAccount::Within(static_cast<std::int64_t>(more));
}

}  // namespace

// One connection: its socket, what has been read of its request, and what its access line says, reported
// however the connection ends.
struct Listener::Visit {
  Visit(Listener& owner, tcp::socket socket, const tcp::endpoint& peer)
      : listener(owner),
        stream(std::move(socket)),
        client(Plain(peer.address())),
        trusted(owner.settings_.trusted_proxies.Contains(client)),
        peer_text(PeerText(peer)),
        client_text(client.to_string()) {
    // The declared length is weighed once the head is read, so that the head is there for the answer.
    parser.body_limit(boost::none);
    listener.visits_.insert(this);
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  ~Visit() {
    if (body_held != 0) listener.Hold(client, -static_cast<std::int64_t>(body_held));
    record.peer = peer_text;
    if (Stated()) record.client = client_text;
    record.method = method;
    record.path = path;
    record.duration = std::chrono::steady_clock::now() - start;
    listener.observer_.Access(record);
    if (large) listener.ReturnMemorySoon();
    listener.visits_.erase(this);
    if (evicted) --listener.evicting_;
    // The last connection of a stop ended: nothing is left to drain.
    if (listener.stopping_ && listener.visits_.empty()) listener.drain_timer_.cancel();
  }

  // A trusted proxy named a client other than itself.
  bool Stated() const { return client_text != peer_text.substr(0, peer_text.rfind(':')); }

  Listener& listener;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Who it is: the peer, or the client a trusted proxy stated (once its PROXY header or head is read).
  asio::ip::address client;
  bool trusted;  // the peer is a trusted proxy
  std::string peer_text;
  std::string client_text;
  std::uint64_t body_held = 0;  // of the client's share of the memory
  bool sign_in = false;         // a sign-in holding a token of its client's guessing limit
  std::string method;           // of the head, once read
  std::string path;
  AccessRecord record;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool large = false;  // a large body or answer passed: the memory goes back to the system soon after
  // Still sending its request, or whole and being answered.
  enum class Phase { kReading, kAnswering } phase = Phase::kReading;
  bool list = false;       // a GET list: at a stop it may be cut once the drain has passed
  bool cut = false;        // cut by a stop
  bool head_read = false;  // its whole head has arrived: it is never dropped to make room
  bool evicted = false;    // dropped to make room for another connection still sending
};

Listener::Listener(const Pipeline& pipeline, const Observer& observer, ListenerSettings settings)
    : pipeline_(pipeline),
      observer_(observer),
      settings_(settings),
      acceptor_(context_),
      trim_timer_(context_),
      guesses_(settings.guess_burst, settings.guess_per_minute),
      report_timer_(context_),
      line_(context_, settings.list_builds, settings.share_lists),
      drain_timer_(context_) {}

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
    // Connections still sending their request are answered with the refusal text now (never a silent
    // close): their pending reads end at once.
    for (Visit* visit : visits_)
      if (visit->phase == Visit::Phase::kReading) visit->stream.socket().cancel(ignored);
    if (visits_.empty()) return;
    drain_timer_.expires_after(settings_.stop_drain);
    drain_timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      // Lists still waiting, being built or being written are cut; uploads go on.
      for (Visit* visit : visits_) {
        if (!visit->list) continue;
        visit->cut = true;
        boost::system::error_code cancel_error;
        visit->stream.socket().cancel(cancel_error);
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

// A place among the requests in progress, taken once a whole request has arrived. It is given back as
// soon as the answer is ready to go out (or the connection ends without one), so that a client that
// connects again the moment it has read its answer finds the place free.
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

// A connection still sending its request, counted in all and for its address until it has sent it (or
// gone). Used on the socket thread only.
class Listener::Pending {
 public:
  Pending(Listener& listener, const asio::ip::address& address) : listener_(&listener), address_(address) {
    ++listener_->pending_;
    ++listener_->pending_by_address_[address_];
  }
  Pending(Pending&& other) noexcept
      : listener_(std::exchange(other.listener_, nullptr)), address_(other.address_) {}
  Pending& operator=(Pending&&) = delete;
  ~Pending() { Release(); }
  // Counts the connection for `address` from now on (the client a proxy stated); returns how many
  // connections still sending that address has now.
  int MoveTo(const asio::ip::address& address) {
    if (listener_ == nullptr || address == address_) return 0;
    Listener& listener = *listener_;
    Release();
    listener_ = &listener;
    address_ = address;
    ++listener.pending_;
    return ++listener.pending_by_address_[address_];
  }
  void Release() noexcept {
    if (listener_ == nullptr) return;
    Listener& listener = *std::exchange(listener_, nullptr);
    --listener.pending_;
    const auto entry = listener.pending_by_address_.find(address_);
    if (entry != listener.pending_by_address_.end() && --entry->second == 0) {
      listener.pending_by_address_.erase(entry);
    }
  }

 private:
  Listener* listener_;
  asio::ip::address address_;
};

// An answer waiting for its reader, counted against its client's share of the memory while it waits. The
// same answer (a list built once for several requests) counts once for an address however many of its
// readers wait for it.
class Listener::AnswerHold {
 public:
  AnswerHold(Listener& listener, const asio::ip::address& client, const void* answer, std::uint64_t bytes)
      : listener_(listener), client_(client), answer_(answer), bytes_(bytes) {
    Held& held = listener_.held_by_address_[client_];
    if (held.answers[answer_]++ == 0) held.bytes += bytes_;
  }
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;
  ~AnswerHold() {
    const auto found = listener_.held_by_address_.find(client_);
    if (found == listener_.held_by_address_.end()) return;
    Held& held = found->second;
    const auto entry = held.answers.find(answer_);
    if (entry != held.answers.end() && --entry->second == 0) {
      held.answers.erase(entry);
      held.bytes -= std::min(held.bytes, bytes_);
    }
    if (held.bytes == 0 && held.answers.empty()) listener_.held_by_address_.erase(found);
  }

 private:
  Listener& listener_;
  asio::ip::address client_;
  const void* answer_;
  std::uint64_t bytes_;
};

std::uint64_t Listener::HeldBy(const asio::ip::address& client) const {
  const auto found = held_by_address_.find(client);
  return found == held_by_address_.end() ? 0 : found->second.bytes;
}

void Listener::Hold(const asio::ip::address& client, std::int64_t bytes) {
  Held& held = held_by_address_[client];
  held.bytes = bytes >= 0 ? held.bytes + static_cast<std::uint64_t>(bytes)
                          : held.bytes - std::min(held.bytes, static_cast<std::uint64_t>(-bytes));
  if (held.bytes == 0 && held.answers.empty()) held_by_address_.erase(client);
}

asio::awaitable<void> Listener::ReportGuesses() {
  while (!stopping_) {
    report_timer_.expires_after(settings_.guess_report);
    auto [error] = co_await report_timer_.async_wait(kTuple);
    WriteGuessReports();
    if (error) break;
  }
}

void Listener::WriteGuessReports() {
  const auto now = std::chrono::steady_clock::now();
  for (const GuessLimit::Report& report : guesses_.TakeReports(now)) {
    observer_.GuessReport(report.address, GuessKindName(report.kind), report.route, report.failed,
                          report.refused, now - reported_at_);
  }
  reported_at_ = now;
}

void Listener::Run() {
  // This thread does the socket work of every connection: accepting, reading, refusing, writing. The
  // pipeline of each request runs on a worker of its own, one per request that may be in progress, so
  // handlers waiting on the database hold up neither each other nor the sockets.
  asio::thread_pool workers(static_cast<size_t>(settings_.max_connections));
  workers_ = &workers;
  line_.SetWorkers(&workers);
  asio::co_spawn(context_, Accept(), asio::detached);
  asio::co_spawn(context_, ReportGuesses(), asio::detached);
  context_.run();
  workers.join();
  line_.SetWorkers(nullptr);
  workers_ = nullptr;
}

bool Listener::MakeRoomForOneMore() {
  Visit* chosen = nullptr;
  int most = 0;
  for (Visit* visit : visits_) {
    if (visit->phase != Visit::Phase::kReading || visit->head_read || visit->evicted) continue;
    const auto holding = pending_by_address_.find(visit->client);
    const int count = holding == pending_by_address_.end() ? 0 : holding->second;
    if (count > most) {
      most = count;
      chosen = visit;
    }
  }
  if (chosen == nullptr) return false;
  // Its pending read ends at once, and it is answered with the refusal text.
  chosen->evicted = true;
  ++evicting_;
  boost::system::error_code ignored;
  chosen->stream.socket().cancel(ignored);
  return true;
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
    if (gone) continue;
    const asio::ip::address address = Plain(peer.address());
    // Beyond a bound a connection is answered with the 500 text at once, never closed silently: a phone
    // takes a closed connection for a network fault. A trusted proxy's connections are counted for the
    // client it states, once its PROXY header is read.
    const auto from_address = pending_by_address_.find(address);
    if (from_address != pending_by_address_.end() && !settings_.trusted_proxies.Contains(address) &&
        from_address->second >= settings_.max_pending_per_address) {
      asio::co_spawn(context_, Refuse(std::move(socket), peer, "address"), asio::detached);
      continue;
    }
    // With all places for connections still sending taken, one of them that has not sent its whole head
    // makes room, from the address holding most of them: a flood from a few addresses cannot keep the
    // others out. Only when none is left to drop is the newcomer refused.
    if (pending_ - evicting_ >= settings_.max_pending && !MakeRoomForOneMore()) {
      asio::co_spawn(context_, Refuse(std::move(socket), peer, "pending"), asio::detached);
      continue;
    }
    asio::co_spawn(context_, Serve(std::move(socket), peer, Pending(*this, address)), asio::detached);
  }
}

Response Listener::TooMany(std::string_view reason) const {
  observer_.Refusal(reason);
  return PlainAnswer(500, std::string(kTooManyConnections));
}

asio::awaitable<boost::system::error_code> Listener::ReadProxyHeader(Visit& visit) {
  visit.stream.expires_after(settings_.head_timeout);
  while (true) {
    const auto bytes = visit.buffer.cdata();
    const ProxyHeader header =
        ProxyHeader::Parse(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    switch (header.outcome) {
      case ProxyHeader::Outcome::kNone:
        co_return boost::system::error_code();  // a plain request: the peer, or its X-Forwarded-For
      case ProxyHeader::Outcome::kBad:
        co_return make_error_code(asio::error::invalid_argument);  // answered 400
      case ProxyHeader::Outcome::kRead:
        visit.buffer.consume(header.length);
        if (header.has_source) {
          visit.client = header.source;
          visit.client_text = visit.client.to_string();
        }
        co_return boost::system::error_code();
      case ProxyHeader::Outcome::kNeedMore:
        break;
    }
    // What follows the header stays in the buffer for the request's head.
    auto [error, read] = co_await visit.stream.async_read_some(visit.buffer.prepare(512), kTuple);
    if (error) co_return error;
    visit.buffer.commit(read);
  }
}

std::optional<Response> Listener::Admit(Visit& visit, Request& request, HeadVerdict& verdict,
                                        MemoryCharge& body_charge) {
  // Behind a trusted proxy that forwards HTTP, its X-Forwarded-For names the client.
  if (visit.trusted) {
    std::vector<std::string_view> forwarded_for;
    for (const auto& [name, value] : request.headers)
      if (EqualsIgnoringAsciiCase(name, "X-Forwarded-For")) forwarded_for.push_back(value);
    if (!forwarded_for.empty()) {
      visit.client = settings_.trusted_proxies.ClientBehind(visit.client, forwarded_for);
      visit.client_text = visit.client.to_string();
    }
  }
  if (visit.Stated()) request.client = visit.client_text;
  // An address that used up its wrong Basic pairs is refused before its credentials are looked at.
  if (!guesses_.Allows(visit.client, GuessKind::kCredentials)) {
    guesses_.Refused(visit.client, GuessKind::kCredentials, pipeline_.RouteOf(request));
    observer_.Guess(GuessKindName(GuessKind::kCredentials), true);
    return TooMany("guessing");
  }
  const std::uint64_t declared = visit.parser.content_length().value_or(0);
  verdict = pipeline_.AtHead(request, declared, settings_.body_limit);
  const std::string_view route = verdict.match.route;
  if (verdict.guessed) {
    guesses_.Failed(visit.client, GuessKind::kCredentials, route);
    observer_.Guess(GuessKindName(GuessKind::kCredentials), false);
  }
  if (verdict.answer) return std::move(verdict.answer);
  // A sign-in from an address that used up its refused sign-ins is refused before its body is read.
  if (verdict.match.sign_in && !verdict.refusal) {
    if (!guesses_.Allows(visit.client, GuessKind::kSignIn)) {
      guesses_.Refused(visit.client, GuessKind::kSignIn, route);
      observer_.Guess(GuessKindName(GuessKind::kSignIn), true);
      return TooMany("guessing");
    }
    // Its token is taken now and given back once it is answered other than refused.
    guesses_.Take(visit.client, GuessKind::kSignIn);
    visit.sign_in = true;
  }
  // A body is reserved by its declared length, so that a body once admitted is never refused halfway,
  // from the server's budget and from its client's share.
  if (OverBudget(declared)) return TooMany("memory");
  if (settings_.memory_share != 0 && HeldBy(visit.client) + declared > settings_.memory_share)
    return TooMany("share");
  visit.parser.body_limit(verdict.body_limit);
  body_charge.Resize(declared);
  Hold(visit.client, static_cast<std::int64_t>(declared));
  visit.body_held = declared;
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
  visit.buffer.reserve(64 * 1024);
  const auto body_start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  boost::system::error_code error;
  while (!error && !parser.is_done()) {
    visit.stream.expires_at(BodyDeadline(settings_, body_start, received));
    size_t read = 0;
    std::tie(error, read) = co_await http::async_read_some(visit.stream, visit.buffer, parser, kTuple);
    received += read;
    // A chunked body declares no length: it is counted as it grows.
    const std::size_t held = parser.get().body().size();
    if (held > charge.Bytes()) {
      Hold(visit.client, static_cast<std::int64_t>(held - charge.Bytes()));
      visit.body_held += held - charge.Bytes();
      charge.Resize(held);
      if (!error && OverBudget(0)) {
        refusal = TooMany("memory");
        break;
      }
      if (!error && settings_.memory_share != 0 && HeldBy(visit.client) > settings_.memory_share) {
        refusal = TooMany("share");
        break;
      }
    }
  }
  co_return error;
}

asio::awaitable<bool> Listener::Write(Visit& visit, const WireAnswer& answer) {
  visit.record.status = answer.message.result_int();
  http::response_serializer<http::span_body<const char>> serializer(answer.message);
  tcp::socket& socket = visit.stream.socket();
  std::uint64_t& sent = visit.record.bytes_sent;
  // Writes what the socket takes now; false on a failure other than a full send queue.
  const auto write_now = [&]() {
    while (!serializer.is_done()) {
      boost::system::error_code write_error;
      sent += http::write_some(socket, serializer, write_error);
      if (write_error == asio::error::would_block || write_error == asio::error::try_again) return true;
      if (write_error) return false;
    }
    return true;
  };
  if (!write_now()) co_return false;
  if (serializer.is_done()) co_return true;
  // The rest goes out as the reader takes it, and meanwhile the answer counts against its client's share.
  const AnswerHold hold(*this, visit.client, answer.body.get(), answer.body->size());
  // What the reader has taken (written less what still waits in the send queue) must not stand still for the
  // stall timeout, and must average the minimum rate once the first stall timeout has passed: a phone on a
  // poor link reading a long list slowly is served, one that stopped reading is cut. Looked at every second,
  // whatever the kernel's wake-ups.
  const auto start = std::chrono::steady_clock::now();
  auto progress_at = start;
  std::uint64_t taken_before = 0;
  asio::steady_timer tick(context_);
  while (!serializer.is_done()) {
    if (visit.cut) {
      visit.record.outcome = "stopped";
      co_return false;
    }
    using namespace asio::experimental::awaitable_operators;
    tick.expires_after(std::chrono::seconds(1));
    const auto woken =
        co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || tick.async_wait(kTuple));
    if (woken.index() == 0 && std::get<0>(std::get<0>(woken)) && !visit.cut) co_return false;  // it failed
    if (!write_now()) co_return false;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t taken = sent - std::min(sent, Unsent(socket));
    if (taken > taken_before) {
      taken_before = taken;
      progress_at = now;
    }
    const auto beyond_grace = now - start - settings_.stall_timeout;
    const double owed =
        std::chrono::duration<double>(beyond_grace).count() * static_cast<double>(settings_.min_rate);
    if (now - progress_at > settings_.stall_timeout ||
        (beyond_grace.count() > 0 && static_cast<double>(taken) < owed)) {
      visit.record.outcome = "cut";
      std::ostringstream head;
      head << answer.message.base();
      visit.record.answer_bytes = head.str().size() + answer.body->size();
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Listener::Serve(tcp::socket socket, tcp::endpoint peer, Pending pending) {
  Visit visit(*this, std::move(socket), peer);
  std::optional<Response> early;  // an answer given before the pipeline runs
  boost::system::error_code error;
  if (visit.trusted) {
    error = co_await ReadProxyHeader(visit);
    // The connection is counted for the client the proxy stated, under that client's bound.
    if (!error && pending.MoveTo(visit.client) > settings_.max_pending_per_address)
      early = TooMany("address");
  }
  if (!error && !early) error = co_await ReadHead(visit);

  // The head decides whether the body is read at all, and how much of it: the client's limits, the
  // pipeline's verdict (its credentials, its route, the body limit) and the memory budget, which bodies
  // being read, rows fetched, answers being built and answers waiting for their readers share.
  Request request;
  HeadVerdict verdict;
  MemoryCharge body_charge;
  if (!error && !early) {
    visit.head_read = true;
    request = HeadOf(visit.parser.get());
    visit.method = request.method;
    visit.path = request.path;
    early = Admit(visit, request, verdict, body_charge);
  }
  if (!error && !early && !visit.parser.is_done()) error = co_await ReadBody(visit, body_charge, early);

  std::shared_ptr<const Built> answer;
  bool read_whole = false;  // the whole request was read: nothing of it is left unread
  visit.phase = Visit::Phase::kAnswering;
  if (visit.evicted && error == asio::error::operation_aborted) {
    answer = Ready(TooMany("pending"));  // dropped to make room in a flood
  } else if (stopping_ && error == asio::error::operation_aborted) {
    answer = Ready(TooMany("stopping"));  // still sending when the server began to stop
  } else if (early) {
    answer = Ready(std::move(*early));
  } else if (error == http::error::body_limit) {
    answer = Ready(verdict.TakeOverLimitAnswer());
  } else if (error == http::error::header_limit) {
    answer = Ready(PlainAnswer(431, "Request header too large"));
  } else if (error == beast::error::timeout || error == http::error::end_of_stream ||
             error == asio::error::eof || error == asio::error::connection_reset ||
             error == http::error::partial_message) {
    co_return;  // the client went away or stalled: nobody is listening for an answer
  } else if (error) {
    answer = Ready(PlainAnswer(400, "Bad Request"));
  } else {
    // The whole request is here: it leaves the connections still sending and needs a place.
    pending.Release();
    if (active_.load() >= settings_.max_connections) {
      answer = Ready(TooMany("connections"));
    } else if (OverBudget(0)) {
      answer = Ready(TooMany("memory"));
    } else {
      Place place(active_);
      read_whole = true;
      const std::string target(visit.parser.get().target());
      request.body = std::move(visit.parser.release().body());
      const std::string_view route = verdict.match.route;
      // A list waits for its turn in the line (the status page, refusals and lists known to be small never
      // do); any other request is decoded, run through the pipeline and its answer put together on a worker,
      // since a handler may wait on the database; a request that nothing can keep waiting is answered right
      // here. A failure there (out of memory) drops the connection.
      const bool list = request.method == "GET" && !verdict.NeverWaits() && !line_.Small(route);
      constexpr std::size_t kImmediateBody = 64 * 1024;
      const bool immediate = request.body.size() <= kImmediateBody && verdict.NeverWaits();
      visit.list = list;
      if (list) {
        std::string key = target;
        key += ' ';
        key += AnswerEncoding(request);
        auto work = std::make_shared<Answer>(Answer{pipeline_, std::move(request), std::move(verdict)});
        const std::shared_ptr<ListLine::Build> build =
            line_.Enter(std::move(key), [work] { return (*work)(); });
        if (co_await AwaitBuild(visit, *build)) {
          visit.record.route = route;
          if (visit.cut) {
            visit.record.outcome = "stopped";
          } else {
            visit.record.outcome = "abandoned";
            observer_.Abandoned(route);
          }
          co_return;
        }
        answer = build->result;
        if (answer) line_.Learn(route, answer->text_size);
      } else {
        Answer work{pipeline_, std::move(request), std::move(verdict)};
        // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
        if (immediate) {
          answer = work();
        } else {
          answer = co_await OnWorker(*workers_, std::move(work));
        }
      }
      if (!answer) co_return;
      visit.record.route = answer->route;
      if (visit.sign_in) {
        guesses_.Settle(visit.client, GuessKind::kSignIn, answer->route, answer->sign_in_refused);
        if (answer->sign_in_refused) observer_.Guess(GuessKindName(GuessKind::kSignIn), false);
      }
    }
  }
  constexpr std::size_t kLarge = 1 << 20;
  visit.large = body_charge.Bytes() >= kLarge || answer->wire.body->size() >= kLarge;
  body_charge.Resize(0);
  if (visit.body_held != 0) Hold(visit.client, -static_cast<std::int64_t>(std::exchange(visit.body_held, 0)));
  if (!co_await Write(visit, answer->wire)) co_return;
  // Closing with bytes unread would make the kernel reset the connection, which can destroy the answer
  // before the client has read it: then the server lingers. A request read whole, with nothing after it,
  // is closed at once (a FIN follows the answer), as nginx does.
  if (read_whole && visit.buffer.size() == 0) co_return;
  Linger(std::move(visit.stream));
}

asio::awaitable<bool> Listener::AwaitBuild(Visit& visit, ListLine::Build& build) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& socket = visit.stream.socket();
  bool watching = true;
  bool abandoned = false;
  while (!build.done) {
    if (visit.cut && !abandoned) {
      // The server is stopping and the drain has passed.
      abandoned = true;
      watching = false;
      line_.Leave(build);
      if (!build.started) co_return true;
      continue;
    }
    if (!watching) {
      co_await build.finished.async_wait(kTuple);
      continue;
    }
    const auto woken =
        co_await (build.finished.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
    if (woken.index() == 0 || build.done) continue;
    // The socket can be read: the client closed its side or reset the connection (it left), or sent
    // more (nothing to tell from that: stop watching).
    char byte = 0;
    boost::system::error_code peek_error;
    const std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
    if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) continue;
    watching = false;
    if (peeked > 0 && !peek_error) continue;
    abandoned = true;
    line_.Leave(build);
    if (!build.started) co_return true;
  }
  co_return abandoned;
}

asio::awaitable<void> Listener::Refuse(tcp::socket socket, tcp::endpoint peer, std::string_view reason) {
  const auto start = std::chrono::steady_clock::now();
  beast::tcp_stream stream(std::move(socket));
  WireAnswer answer = ToWire(TooMany(reason));
  stream.expires_after(std::chrono::seconds(5));
  auto [error, written] = co_await http::async_write(stream, answer.message, kTuple);
  const std::string peer_text = PeerText(peer);
  AccessRecord record;
  record.peer = peer_text;
  record.status = 500;
  record.bytes_sent = written;
  record.duration = std::chrono::steady_clock::now() - start;
  observer_.Access(record);
  if (!error) Linger(std::move(stream));
}

// Ends the answer, then reads what the client may still be sending, so that closing does not reset the
// connection before the client has read the answer. The reading is bounded in bytes and in time (a fast
// sender of a large body is not read to its end), and so is the number of connections lingering at once.
void Listener::Linger(beast::tcp_stream stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (lingering_ >= settings_.max_pending) return;  // closed now
  asio::co_spawn(context_, Drain(std::move(stream)), asio::detached);
}

asio::awaitable<void> Listener::Drain(beast::tcp_stream stream) {
  constexpr std::uint64_t kMaxBytes = 256 * 1024;
  ++lingering_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char sink[16 * 1024];
  std::uint64_t drained = 0;
  while (drained < kMaxBytes) {
    // A deadline once set covers only the next operation: it is set again before each read.
    stream.expires_at(deadline);
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (error) break;
    drained += read;
  }
  --lingering_;
}

}  // namespace korvanta
