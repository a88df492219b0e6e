#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/MemoryAccount.h"
#include "server/ClientAddress.h"
#include "server/GuessLimit.h"
#include "server/ListLine.h"
#include "server/Message.h"
#include "server/Observe.h"
#include "server/Pipeline.h"

namespace korvanta {

// What the listener is given at start-up; the deployment's settings (and their defaults) fill in all but
// the fixed backlog and places.
struct ListenerSettings {
  unsigned short port = 0;
  int backlog = 15;
  // Whole requests being answered at once; the next whole request gets the 500 text.
  int max_connections = 32;
  // Connections still sending their request, which wait outside those places: at most this many in all,
  // and at most max_pending_per_address from one address (phones behind a carrier's NAT share one).
  int max_pending = 0;
  int max_pending_per_address = 0;
  std::chrono::seconds head_timeout{};   // the whole request head must arrive within this
  std::chrono::seconds stall_timeout{};  // no read or write of a body may stall longer than this
  // Bytes per second a body (or an answer) must average beyond its first stall_timeout, so that a client
  // trickling a byte at a time cannot hold a connection for long.
  std::uint64_t min_rate = 0;
  std::uint64_t body_limit = 0;  // larger bodies get 413
  // Lists built at once (the others wait for their turn), and whether requests for the same list waiting
  // for their turn share one build.
  int list_builds = 0;
  bool share_lists = true;
  // At a stop: how long lists in progress may still take before they are cut (uploads always run to their
  // end, and their answers go out).
  std::chrono::seconds stop_drain{};
  // The proxies whose PROXY header and X-Forwarded-For name the client; every rule per address keys on it.
  TrustedProxies trusted_proxies;
  // The memory one client address may hold in bodies being read and answers waiting for their reader;
  // 0: no bound but the budget.
  std::uint64_t memory_share = 0;
  // Wrong Basic pairs and refused sign-ins a client address may make at once, and every minute after
  // them (0: no limit); how often what was guessed is summed up in the failure lines.
  int guess_burst = 0;
  int guess_per_minute = 0;
  std::chrono::seconds guess_report{60};
};

// Accepts connections on all interfaces and serves each with one request and one answer, then closes it.
// One thread (the one that calls Run) does the socket work of every connection; the pipeline of each
// request runs on a worker thread of its own, so a handler may block on the database without holding up
// other connections.
class Listener {
 public:
  Listener(const Pipeline& pipeline, const Observer& observer, ListenerSettings settings);

  // Binds and listens; throws boost::system::system_error when it cannot.
  void Open();
  // Serves a socket that already listens (handed over by the service manager), whatever its port.
  void Adopt(int listening_descriptor);
  // Serves until Stop(); returns once the connections in progress have ended.
  void Run();
  // Stops accepting. Connections still sending their request get the refusal text at once; lists in
  // progress get stop_drain to finish and are cut after it; uploads run to their end and get their answer.
  // Safe from any thread and from signal handlers run by the io_context.
  void Stop();

  boost::asio::io_context& Context() noexcept { return context_; }
  unsigned short Port() const;
  // Requests holding one of the places now.
  int InProgress() const noexcept { return active_.load(); }

 private:
  class Place;
  class Pending;
  struct Visit;
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                     Pending pending);
  // Reads a trusted proxy's PROXY header, when the connection starts with one, and takes its client.
  boost::asio::awaitable<boost::system::error_code> ReadProxyHeader(Visit& visit);
  boost::asio::awaitable<boost::system::error_code> ReadHead(Visit& visit);
  // What the head says before the body is read: an early answer (the client's limits, the pipeline's
  // verdict, the memory) or nothing, with the body's memory charged to the server and to the client.
  std::optional<Response> Admit(Visit& visit, Request& request, HeadVerdict& verdict,
                                MemoryCharge& body_charge);
  // Sums up, every guess_report, what each address guessed.
  boost::asio::awaitable<void> ReportGuesses();
  void WriteGuessReports();
  // Reads the body the head announced; `refusal` is set when it would go beyond the memory budget.
  boost::asio::awaitable<boost::system::error_code> ReadBody(Visit& visit, MemoryCharge& charge,
                                                             std::optional<Response>& refusal);
  // Writes the answer under the write deadlines; false when the client went away or fell behind.
  boost::asio::awaitable<bool> Write(Visit& visit, const WireAnswer& answer);
  // Waits for the list build the request joined, watching its socket: true when the client went away
  // (end of file or a reset) before the answer was ready. A request that leaves a build already running
  // keeps its place until the build is over, since its worker is busy until then.
  boost::asio::awaitable<bool> AwaitBuild(Visit& visit, ListLine::Build& build);
  // Drops one connection that has not sent its whole head, from the address holding most connections
  // still sending; false when there is none.
  bool MakeRoomForOneMore();
  // The 500 text of too many requests, counted for `reason`.
  Response TooMany(std::string_view reason) const;
  boost::asio::awaitable<void> Refuse(boost::asio::ip::tcp::socket socket,
                                      boost::asio::ip::tcp::endpoint peer, std::string_view reason);
  void Linger(boost::beast::tcp_stream stream);
  // Hands the memory of large bodies and answers back to the system a moment after the last one is gone.
  void ReturnMemorySoon();
  boost::asio::awaitable<void> Drain(boost::beast::tcp_stream stream);

  const Pipeline& pipeline_;
  const Observer& observer_;
  ListenerSettings settings_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> active_{0};
  // Touched by the socket thread only.
  int pending_ = 0;
  int evicting_ = 0;  // of those, dropped and not yet gone
  std::map<boost::asio::ip::address, int> pending_by_address_;
  int lingering_ = 0;
  boost::asio::steady_timer trim_timer_;
  boost::asio::thread_pool* workers_ = nullptr;  // while Run() runs
  // Memory held per client address (bodies being read, answers waiting for their reader): in all, and by
  // answer, so that one answer shared by several readers from the address counts once.
  struct Held {
    std::uint64_t bytes = 0;
    std::map<const void*, int> answers;
  };
  std::map<boost::asio::ip::address, Held> held_by_address_;
  std::uint64_t HeldBy(const boost::asio::ip::address& client) const;
  void Hold(const boost::asio::ip::address& client, std::int64_t bytes);
  class AnswerHold;
  GuessLimit guesses_;
  boost::asio::steady_timer report_timer_;
  std::chrono::steady_clock::time_point reported_at_ = std::chrono::steady_clock::now();
  ListLine line_;
  // The connections being served, and what the stop has done to them (socket thread only).
  std::set<Visit*> visits_;
  bool stopping_ = false;
  boost::asio::steady_timer drain_timer_;
};

}  // namespace korvanta
