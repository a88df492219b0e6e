#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "server/RefusalReason.h"

namespace korvanta {

// What the server tells its operators, each part off unless the deployment asks for it: failure lines and
// access lines on standard error (the journal under systemd), and the counters of the metrics listener.
// No line ever holds a value a client sent: no body or member value, no query string, no credentials, no
// database message (PostgreSQL quotes values in its messages); only names, codes, statuses and times.
struct ObserveSettings {
  bool failure_log = false;  // a line per failed operation
  bool access_log = false;   // a line per request
  bool metrics = false;      // the counters behind GET /metrics
  bool journal = false;      // lines start with the journal's level prefix ("<3>")
};

// The request a worker thread is running: its method, its route and when it began, for the failure line
// of an error that an operation's guard turns into its failure text further down. The database layer's
// hooks learn them from the thread they are called on, so whatever runs a request's database work on a
// thread sets the scope there again, from the request itself (the pipeline does, on its worker).
class RequestScope {
 public:
  // `client`: the client a trusted proxy stated ("203.0.113.5"), empty when the peer is the client.
  RequestScope(std::string_view method, std::string_view route, std::string_view client = {}) noexcept;
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  friend class ScopeAccess;
  std::string_view method_;
  std::string_view route_;
  std::string_view client_;
  std::chrono::steady_clock::time_point start_;
  const RequestScope* outer_;
};

// One answered (or dropped) request: an access line and the request counters. `status` 0: no answer was
// sent. `method`, `path` and `route` may be empty when the request was not readable.
struct AccessRecord {
  std::string_view peer;
  // The client a trusted proxy stated, when it did (empty when the peer is the client).
  std::string_view client;
  std::string_view method;
  std::string_view path;  // without the query string
  std::string_view route;
  int status = 0;
  // How a request without a plain answer ended: "abandoned" (its client left while its list was built),
  // "stopped" (cut by a stop), "cut" (its reader fell behind the pace), "left" (its reader reset the
  // connection before it had the whole answer).
  std::string_view outcome;
  std::uint64_t bytes_sent = 0;
  std::uint64_t answer_bytes = 0;  // of an answer cut short: the bytes it had
  std::chrono::steady_clock::duration duration{};
};

// What the metrics show as it is at the moment they are read.
struct Gauges {
  int requests_in_progress = 0;
  int requests_waiting = 0;     // whole requests waiting for their turn
  int db_connections_open = 0;  // connections of the shared definition, in use or kept
  int db_connections_idle = 0;  // of those, kept idle for reuse
};

class Metrics;

// Where the server reports what it does. Start-up makes one from the deployment's settings and hands it
// to the listener, the pipeline and the operators' listener, and points the database layer's hooks at it;
// read-only afterwards, so every thread may report at once.
class Observer {
 public:
  explicit Observer(const ObserveSettings& settings);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // An observer with every part off, for pipelines built without start-up (tests, fuzz targets).
  static const Observer& Quiet();

  bool MetricsEnabled() const noexcept { return metrics_ != nullptr; }

  // An error that left a handler: the request is answered with the failure page.
  void HandlerFailure(const std::exception& error) const noexcept;
  // An error an operation's guard turned into `failure_text` (the hook of the database layer).
  void GuardFailure(const std::exception& error, std::string_view failure_text) const noexcept;
  void Access(const AccessRecord& record) const noexcept;
  // A request answered with the 500 text of too many requests, for `reason`.
  void Refusal(RefusalReason reason) const noexcept;
  // A guess of `kind` ("credentials", "sign_in") that failed, or that was refused past its address's limit.
  void Guess(std::string_view kind, bool refused) const noexcept;
  // What `client` guessed of `kind` on `route` over the last `interval`: one line for all of it.
  void GuessReport(std::string_view client, std::string_view kind, std::string_view route,
                   std::uint64_t failed, std::uint64_t refused,
                   std::chrono::steady_clock::duration interval) const noexcept;
  // The sums of `lines` GuessReport lines of the same interval that were left out, in one line that
  // names no client.
  void GuessReportLeftOut(std::uint64_t lines, std::uint64_t failed, std::uint64_t refused,
                          std::chrono::steady_clock::duration interval) const noexcept;
  // A list request whose client left before its answer was ready.
  void Abandoned(std::string_view route) const noexcept;
  // A database connection opened (or not) after `seconds`.
  void DatabaseConnect(double seconds, bool connected) const noexcept;
  // The counters and `gauges` in Prometheus' text format.
  std::string MetricsText(const Gauges& gauges) const;

 private:
  ObserveSettings settings_;
  std::unique_ptr<Metrics> metrics_;
};

}  // namespace korvanta
