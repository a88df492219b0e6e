/*
 * Passes the server's events on to log lines and to Metrics, each according to its setting. The
 * reporting methods are noexcept and swallow whatever the writing or counting throws, so a failed
 * report does not disturb the request it describes. The settings are fixed at construction, and a
 * null metrics_ is what marks the counters as off.
 */
#include "server/Observe.h"

#include <chrono>
#include <memory>

namespace korvanta {

using Clock = std::chrono::steady_clock;

Observer::Observer(const ObserveSettings& settings)
    : settings_(settings), metrics_(settings.metrics ? std::make_unique<Metrics>() : nullptr) {}

Observer::~Observer() = default;

// One shared instance, built on the first call; C++ makes that initialization thread-safe. Default
// settings leave every part off, so its reports do nothing.
const Observer& Observer::Quiet() {
  static const Observer quiet{ObserveSettings{}};
  return quiet;
}

void Observer::HandlerFailure(const std::exception& error) const noexcept {
  try {
    if (settings_.failure_log) WriteFailureLine(settings_.journal, error, "failure_page", "");
  } catch (...) {
    // A line that cannot be built (out of memory) is not worth a failed request.
  }
}

void Observer::GuardFailure(const std::exception& error, std::string_view failure_text) const noexcept {
  try {
    if (settings_.failure_log) WriteFailureLine(settings_.journal, error, "error_text", failure_text);
    if (metrics_) {
      // The route comes from the current request scope, as the caller passes only the error and
      // its text. Without a scope the error is counted under "unmatched".
      const RequestScope* scope = RequestScope::Current();
      metrics_->OperationError(scope != nullptr ? RouteLabel(scope->Route()) : "unmatched");
    }
  } catch (...) {
  }
}

void Observer::Access(const AccessRecord& record) const noexcept {
  try {
    // Counted: answers to requests whose head was read (a refused connection is counted as a refusal).
    if (metrics_ && record.status != 0 && !record.method.empty()) {
      // The counters get method and route through the label functions, which keeps the series few;
      // the access line below gets the record as it is.
      metrics_->Request(MethodLabel(record.method), RouteLabel(record.route), record.status,
                        std::chrono::duration<double>(record.duration).count());
    }
    if (settings_.access_log) WriteAccessLine(settings_.journal, record);
  } catch (...) {
  }
}

void Observer::Refusal(RefusalReason reason) const noexcept {
  try {
    if (metrics_) metrics_->Refused(RefusalName(reason));
  } catch (...) {
  }
}

void Observer::Guess(std::string_view kind, bool refused) const noexcept {
  try {
    if (metrics_) metrics_->Guess(kind, refused);
  } catch (...) {
  }
}

// Follows the failure log's switch and leaves the counters alone; those move through Guess.
void Observer::GuessReport(std::string_view client, std::string_view kind, std::string_view route,
                           std::uint64_t failed, std::uint64_t refused,
                           Clock::duration interval) const noexcept {
  try {
    if (settings_.failure_log)
      WriteGuessLine(settings_.journal, client, kind, route, failed, refused, interval);
  } catch (...) {
  }
}

void Observer::GuessReportLeftOut(std::uint64_t lines, std::uint64_t failed, std::uint64_t refused,
                                  Clock::duration interval) const noexcept {
  try {
    if (settings_.failure_log) WriteGuessLeftOutLine(settings_.journal, lines, failed, refused, interval);
  } catch (...) {
  }
}

void Observer::Abandoned(std::string_view route) const noexcept {
  try {
    if (metrics_) metrics_->Abandoned(RouteLabel(route));
  } catch (...) {
  }
}

void Observer::DatabaseConnect(double seconds, bool connected) const noexcept {
  try {
    if (metrics_) metrics_->DatabaseConnect(seconds, connected);
  } catch (...) {
  }
}

// With metrics off the result is an empty string, not an error. Unlike the reports above, this may
// throw.
std::string Observer::MetricsText(const Gauges& gauges) const {
  return metrics_ ? metrics_->Text(gauges) : std::string();
}

}  // namespace korvanta
