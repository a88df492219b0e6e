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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/MemoryAccount.h"
#include "server/Admission.h"
#include "server/ClientAddress.h"
#include "server/Environment.h"
#include "server/ListLine.h"
#include "server/Message.h"
#include "server/Observe.h"
#include "server/Pipeline.h"

namespace korvanta {

// What the listener is given at start-up: ListenerSettingsFrom fills it from the deployment's settings,
// where their defaults are written; only the backlog and the places are fixed here.
struct ListenerSettings {
  unsigned short port = 0;
  int backlog = 15;
  // Who goes on and when: places, connections still sending, requests waiting, memory, guesses.
  AdmissionSettings admission;
  std::chrono::seconds head_timeout{};   // the whole request head must arrive within this
  std::chrono::seconds stall_timeout{};  // no read or write of a body may stall longer than this
  // Bytes per second a body (or an answer) must average beyond its first stall_timeout, so that a client
  // trickling a byte at a time cannot hold a connection for long.
  std::uint64_t min_rate = 0;
  // The longest a body may take to arrive, whatever its rate.
  std::chrono::seconds body_max_time{};
  std::uint64_t body_limit = 0;  // larger bodies get 413
  // Lists built at once (the others wait for their turn), and whether requests for the same list waiting
  // for their turn share one build.
  int list_builds = 0;
  bool share_lists = true;
  // Whether lists known to be small, of routes without parameters, are built on the socket thread's own
  // loop, each on a fiber that gives the loop back while it waits for the database, instead of on a
  // worker: when database connections are kept, so that a build there seldom needs a new connection.
  bool small_lists_on_loop = false;
  // At a stop: how long lists in progress may still take before they are cut (uploads always run to their
  // end, and their answers go out).
  std::chrono::seconds stop_drain{};
  // The proxies whose PROXY header and X-Forwarded-For name the client; every rule per address keys on it.
  TrustedProxies trusted_proxies;
  // How often what was guessed is summed up in the failure lines.
  std::chrono::seconds guess_report{};
};

// The listener's settings from the deployment's, listening on `port`.
ListenerSettings ListenerSettingsFrom(const DeploymentSettings& deployment, unsigned short port);

// Accepts connections on all interfaces and serves each with one request and one answer, then closes it.
// One thread (the one that calls Run) does the socket work of every connection; the pipeline of each
// request runs on a worker thread of its own, so a handler may block on the database without holding up
// other connections.
class Listener {
 public:
  // `memory` is the process's account: bodies being read and answers count against it; large answers wait
  // for their readers in `spool` (none: in memory).
  Listener(const Pipeline& pipeline, const Observer& observer, ListenerSettings settings,
           MemoryAccount& memory, Spool* spool = nullptr);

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
  // Requests holding one of the places now, and requests waiting for their turn.
  int InProgress() const noexcept { return admission_.PlacesTaken(); }
  int Waiting() const noexcept { return admission_.Waiting(); }

 private:
  // One connection and what has been read of its request (server/Connection.h).
  struct Connection;

  boost::asio::awaitable<void> Accept();
  // One connection from start to end: its request read, answered in its turn, the answer written, and what
  // the client still sends read after it when need be.
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket,
                                     boost::asio::ip::tcp::endpoint peer);
  // Writes the answer under the write deadlines; false when the client went away or fell behind.
  boost::asio::awaitable<bool> Write(Connection& connection, const ReadyAnswer& answer);
  // After the answer: read what the client still sends, so that it reads the answer.
  void Linger(boost::beast::tcp_stream stream, const boost::asio::ip::address& client,
              std::uint64_t expected);
  boost::asio::awaitable<void> ReadLeftovers(boost::beast::tcp_stream stream,
                                             const boost::asio::ip::address& client, std::uint64_t expected);
  // The 500 text of too many requests, counted for `reason`.
  Response TooMany(RefusalReason reason) const;
  std::shared_ptr<const ReadyAnswer> Refused(RefusalReason reason) const;
  // Sums up, every guess_report, what each address guessed.
  boost::asio::awaitable<void> ReportGuesses();
  // Hands the memory of large bodies and answers back to the system a moment after the last one is gone.
  void ReturnMemorySoon();

  // Reading one request (server/Connection.cpp).
  // Reads the request of `connection`: a trusted proxy's PROXY header, the head and then, as the head and the
  // memory admit it, the body, whose bytes `body_charge` counts. `early` is set when the request is answered
  // before the pipeline runs (a refusal, or the head's answer).
  boost::asio::awaitable<boost::system::error_code> ReadRequest(Connection& connection, Request& request,
                                                                HeadVerdict& verdict,
                                                                MemoryCharge& body_charge,
                                                                std::optional<Response>& early);
  boost::asio::awaitable<boost::system::error_code> ReadHead(Connection& connection);
  // What the head says before the body is read: an early answer (the client's guesses, the pipeline's
  // verdict, a body that could never fit in memory) or nothing.
  std::optional<Response> AtHead(Connection& connection, Request& request, HeadVerdict& verdict);
  // Reads the body the head announced as the memory admits it; `refusal` is set when it waited too long.
  boost::asio::awaitable<boost::system::error_code> ReadBody(Connection& connection, MemoryCharge& charge,
                                                             std::optional<Response>& refusal);

  // A whole request's turn (server/AnswerInTurn.cpp).
  // Waits for the request's turn (a place, or its list's build), then runs its job or takes its build's
  // answer: null when there is none to write (the client left, or a failure on the worker).
  boost::asio::awaitable<std::shared_ptr<const ReadyAnswer>> AnswerInTurn(Connection& connection,
                                                                          Request request,
                                                                          HeadVerdict verdict);
  // Waits until the request holds a place, at most until its deadline; false when it got none.
  boost::asio::awaitable<bool> AwaitPlace(Connection& connection);
  // Waits for the list build the request joined, watching its socket, until the build starts or the
  // request's deadline passes, and then until it is done.
  enum class BuildOutcome { kDone, kLeft, kLate, kStopped };
  boost::asio::awaitable<BuildOutcome> AwaitBuild(Connection& connection, ListLine::Build& build);

  const Pipeline& pipeline_;
  const Observer& observer_;
  ListenerSettings settings_;
  MemoryAccount& memory_;
  Spool* spool_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Admission admission_;
  int lingering_ = 0;  // connections read briefly after their answer
  boost::asio::steady_timer trim_timer_;
  boost::asio::thread_pool* workers_ = nullptr;  // while Run() runs
  boost::asio::steady_timer report_timer_;
  std::chrono::steady_clock::time_point reported_at_ = std::chrono::steady_clock::now();
  ListLine line_;
  // The connections being served, and what the stop has done to them (socket thread only).
  std::set<Connection*> connections_;
  bool stopping_ = false;
  boost::asio::steady_timer stop_drain_timer_;
};

}  // namespace korvanta
