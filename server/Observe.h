#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "server/LogLines.h"
#include "server/Metrics.h"
#include "server/RefusalReason.h"
#include "server/RequestScope.h"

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

// Where the server reports what it does. Start-up makes one from the deployment's settings and hands it
// to the listener, the pipeline and the operators' listener, and passes the database layer's reports on to
// it; read-only afterwards, so every thread may report at once.
class Observer {
 public:
  explicit Observer(const ObserveSettings& settings);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // An observer with every part off, for pipelines built without start-up (tests, fuzz targets).
  static const Observer& Quiet();

  bool MetricsEnabled() const noexcept { return metrics_ != nullptr; }
  // Whether access lines are written (what only they name need not be put together otherwise).
  bool AccessLines() const noexcept { return settings_.access_log; }

  // An error that left a handler: the request is answered with the failure page.
  void HandlerFailure(const std::exception& error) const noexcept;
  // An error an operation's guard turned into `failure_text` (told by the database layer's reporter).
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
