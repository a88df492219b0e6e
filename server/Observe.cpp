#include "server/Observe.h"

#include <cxxabi.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/Error.h"

namespace korvanta {

class ScopeAccess {
 public:
  static std::string_view Method(const RequestScope& scope) { return scope.method_; }
  static std::string_view Route(const RequestScope& scope) { return scope.route_; }
  static std::string_view Client(const RequestScope& scope) { return scope.client_; }
  static std::chrono::steady_clock::time_point Start(const RequestScope& scope) { return scope.start_; }
  static const RequestScope* Outer(const RequestScope& scope) { return scope.outer_; }
};

using Clock = std::chrono::steady_clock;

// The counters of the metrics listener. Label values are names the server chose (methods it knows,
// registered route patterns, statuses, reasons), so their number stays small whatever clients send.
class Metrics {
 public:
  Metrics()
      : registry_(std::make_shared<prometheus::Registry>()),
        requests_(prometheus::BuildCounter()
                      .Name("korvanta_http_requests_total")
                      .Help("Requests answered, by method, route pattern and status")
                      .Register(*registry_)),
        durations_(prometheus::BuildHistogram()
                       .Name("korvanta_http_request_duration_seconds")
                       .Help("Time from accepting a connection to the last byte of its answer, by route")
                       .Register(*registry_)),
        in_progress_(prometheus::BuildGauge()
                         .Name("korvanta_requests_in_progress")
                         .Help("Requests holding one of the places in progress")
                         .Register(*registry_)
                         .Add({})),
        waiting_(prometheus::BuildGauge()
                     .Name("korvanta_requests_waiting")
                     .Help("Whole requests waiting for their turn (a place, their list's build)")
                     .Register(*registry_)
                     .Add({})),
        refused_(prometheus::BuildCounter()
                     .Name("korvanta_refused_total")
                     .Help("Requests answered with the 500 text of too many requests, by reason: "
                           "connections (no place came free within the queue wait), pending, address, "
                           "memory, share (a body past its address's share of the memory), guessing, "
                           "stopping")
                     .Register(*registry_)),
        operation_errors_(prometheus::BuildCounter()
                              .Name("korvanta_operation_errors_total")
                              .Help("Write operations answered with their error text, by route")
                              .Register(*registry_)),
        db_connect_(
            prometheus::BuildHistogram()
                .Name("korvanta_db_connect_duration_seconds")
                .Help("Time to open a database connection (successful ones)")
                .Register(*registry_)
                .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                 0.25, 0.5, 1, 2.5, 5, 10})),
        db_connect_errors_(prometheus::BuildCounter()
                               .Name("korvanta_db_connect_errors_total")
                               .Help("Database connections that could not be opened")
                               .Register(*registry_)
                               .Add({})) {
    // The refusal counters show from the start, at 0, so that an alert on them has a series to watch.
    for (const RefusalReason reason : kEveryRefusalReason)
      refused_.Add({{"reason", std::string(RefusalName(reason))}});
    for (const char* kind : {"credentials", "sign_in"})
      for (const char* outcome : {"failed", "refused"})
        guesses_.Add({{"kind", kind}, {"outcome", outcome}});
  }

  void Request(std::string_view method, std::string_view route, int status, double seconds) {
    std::array<char, 8> code{};
    const auto end = std::to_chars(code.data(), code.data() + code.size(), status).ptr;
    requests_
        .Add({{"method", std::string(method)},
              {"route", std::string(route)},
              {"status", std::string(code.data(), end)}})
        .Increment();
    durations_.Add({{"route", std::string(route)}}, RequestBuckets()).Observe(seconds);
  }
  void Refused(std::string_view reason) { refused_.Add({{"reason", std::string(reason)}}).Increment(); }
  void Guess(std::string_view kind, bool refused) {
    guesses_.Add({{"kind", std::string(kind)}, {"outcome", refused ? "refused" : "failed"}}).Increment();
  }
  void Abandoned(std::string_view route) { abandoned_.Add({{"route", std::string(route)}}).Increment(); }
  void OperationError(std::string_view route) {
    operation_errors_.Add({{"operation", std::string(route)}}).Increment();
  }
  void DatabaseConnect(double seconds, bool connected) {
    if (connected) {
      db_connect_.Observe(seconds);
    } else {
      db_connect_errors_.Increment();
    }
  }
  std::string Text(const Gauges& gauges) {
    in_progress_.Set(gauges.requests_in_progress);
    waiting_.Set(gauges.requests_waiting);
    db_open_.Set(gauges.db_connections_open);
    db_idle_.Set(gauges.db_connections_idle);
    return prometheus::TextSerializer().Serialize(registry_->Collect());
  }

 private:
  static const prometheus::Histogram::BucketBoundaries& RequestBuckets() {
    static const prometheus::Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                 1,     2.5,  5,     10,   30,  60};
    return buckets;
  }

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Gauge& in_progress_;
  prometheus::Gauge& waiting_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Family<prometheus::Counter>& operation_errors_;
  prometheus::Family<prometheus::Counter>& abandoned_ =
      prometheus::BuildCounter()
          .Name("korvanta_abandoned_total")
          .Help("List requests whose client left before the answer was ready, by route")
          .Register(*registry_);
  prometheus::Family<prometheus::Counter>& guesses_ =
      prometheus::BuildCounter()
          .Name("korvanta_guesses_total")
          .Help(
              "Wrong Basic pairs (kind credentials) and refused sign-ins (kind sign_in), by outcome: "
              "failed (looked at and wrong) or refused (past the address's limit, not looked at)")
          .Register(*registry_);
  prometheus::Histogram& db_connect_;
  prometheus::Counter& db_connect_errors_;
  prometheus::Family<prometheus::Gauge>& db_connections_ = prometheus::BuildGauge()
                                                               .Name("korvanta_db_connections")
                                                               .Help(
                                                                   "Database connections open (in use or "
                                                                   "kept for reuse), and of those idle")
                                                               .Register(*registry_);
  prometheus::Gauge& db_open_ = db_connections_.Add({{"state", "open"}});
  prometheus::Gauge& db_idle_ = db_connections_.Add({{"state", "idle"}});
};

namespace {

thread_local const RequestScope* current_scope = nullptr;

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The methods counted under their own name; anything else is "other", so that clients cannot make up
// label values.
std::string_view MethodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

std::string_view RouteLabel(std::string_view route) {
  return route.empty() ? std::string_view("unmatched") : route;
}

// `text` as a value of a line: printable ASCII as it is, a quote or backslash escaped, anything else as
// \xHH, so that nothing a client sends can break a line or forge another. Quoted when it holds a blank.
void AppendValue(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text.empty()) {
    out += '-';
    return;
  }
  const bool quote = text.find_first_of(" \"=") != std::string_view::npos;
  if (quote) out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  AppendValue(out, value);
}

void AppendSeconds(std::string& out, std::string_view name, Clock::duration duration) {
  std::array<char, 32> text{};
  const auto end =
      std::to_chars(text.data(), text.data() + text.size(), Seconds(duration), std::chars_format::fixed, 6)
          .ptr;
  out += ' ';
  out += name;
  out += '=';
  out.append(text.data(), end);
}

// The start of a line: the journal's level prefix under systemd (which stamps the time itself), else the
// time in UTC.
std::string LineStart(bool journal, int journal_level, std::string_view what) {
  std::string line;
  if (journal) {
    line += '<';
    line += static_cast<char>('0' + journal_level);
    line += '>';
  } else {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    std::array<char, 40> stamp{};
    const size_t length = strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    line.append(stamp.data(), length);
    line += '.';
    line += static_cast<char>('0' + milliseconds / 100);
    line += static_cast<char>('0' + milliseconds / 10 % 10);
    line += static_cast<char>('0' + milliseconds % 10);
    line += "Z ";
  }
  line += what;
  return line;
}

// One write per line, so that lines of concurrent requests never interleave.
void WriteLine(std::string line) noexcept {
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

std::string KindOf(const std::exception& error) {
  if (const auto* known = dynamic_cast<const Error*>(&error)) return known->Kind();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : typeid(error).name();
}

// The failure line of `error`, answered with `outcome` (and `answer`, the error text it gave).
void WriteFailureLine(bool journal, const std::exception& error, std::string_view outcome,
                      std::string_view answer) {
  const RequestScope* scope = current_scope;
  std::string line = LineStart(journal, 3, "failure");
  // A failure reported on a thread the request's scope was not set on again says so, instead of quietly
  // losing its labels (the tests read every line's route).
  if (scope == nullptr) AppendField(line, "scope", "missing");
  AppendField(line, "method", scope != nullptr ? ScopeAccess::Method(*scope) : "");
  AppendField(line, "route", scope != nullptr ? RouteLabel(ScopeAccess::Route(*scope)) : "");
  if (scope != nullptr && !ScopeAccess::Client(*scope).empty())
    AppendField(line, "client", ScopeAccess::Client(*scope));
  AppendField(line, "outcome", outcome);
  if (!answer.empty()) AppendField(line, "answer", answer);
  AppendField(line, "kind", KindOf(error));
  if (const auto* known = dynamic_cast<const Error*>(&error)) {
    const ErrorNames& names = known->Names();
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"sqlstate", names.sqlstate},
          {"table", names.table},
          {"column", names.column},
          {"constraint", names.constraint},
          {"member", names.member}}) {
      if (!value.empty()) AppendField(line, name, value);
    }
  }
  if (scope != nullptr) AppendSeconds(line, "duration", Clock::now() - ScopeAccess::Start(*scope));
  WriteLine(std::move(line));
}

}  // namespace

RequestScope::RequestScope(std::string_view method, std::string_view route, std::string_view client) noexcept
    : method_(method), route_(route), client_(client), start_(Clock::now()), outer_(current_scope) {
  current_scope = this;
}

RequestScope::~RequestScope() {
  current_scope = outer_;
}

Observer::Observer(const ObserveSettings& settings)
    : settings_(settings), metrics_(settings.metrics ? std::make_unique<Metrics>() : nullptr) {}

Observer::~Observer() = default;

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
      const RequestScope* scope = current_scope;
      metrics_->OperationError(scope != nullptr ? RouteLabel(ScopeAccess::Route(*scope)) : "unmatched");
    }
  } catch (...) {
  }
}

void Observer::Access(const AccessRecord& record) const noexcept {
  try {
    // Counted: answers to requests whose head was read (a refused connection is counted as a refusal).
    if (metrics_ && record.status != 0 && !record.method.empty()) {
      metrics_->Request(MethodLabel(record.method), RouteLabel(record.route), record.status,
                        Seconds(record.duration));
    }
    if (!settings_.access_log) return;
    std::string line = LineStart(settings_.journal, 6, "access");
    AppendField(line, "peer", record.peer);
    if (!record.client.empty()) AppendField(line, "client", record.client);
    AppendField(line, "method", record.method);
    AppendField(line, "path", record.path);
    line += " status=";
    line += record.status != 0 ? std::to_string(record.status) : "-";
    if (!record.outcome.empty()) AppendField(line, "outcome", record.outcome);
    line += " bytes=";
    line += std::to_string(record.bytes_sent);
    if (record.answer_bytes != 0) {
      line += " had=";
      line += std::to_string(record.answer_bytes);
    }
    AppendSeconds(line, "duration", record.duration);
    WriteLine(std::move(line));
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

void Observer::GuessReport(std::string_view client, std::string_view kind, std::string_view route,
                           std::uint64_t failed, std::uint64_t refused,
                           Clock::duration interval) const noexcept {
  try {
    if (!settings_.failure_log) return;
    // Never a user code or a password: who, what kind, where, how many.
    std::string line = LineStart(settings_.journal, 4, "guessing");
    AppendField(line, "client", client);
    AppendField(line, "kind", kind);
    AppendField(line, "route", RouteLabel(route));
    line += " failed=";
    line += std::to_string(failed);
    line += " refused=";
    line += std::to_string(refused);
    line += " seconds=";
    line += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
    WriteLine(std::move(line));
  } catch (...) {
  }
}

void Observer::GuessReportLeftOut(std::uint64_t lines, std::uint64_t failed, std::uint64_t refused,
                                  Clock::duration interval) const noexcept {
  try {
    if (!settings_.failure_log) return;
    std::string line = LineStart(settings_.journal, 4, "guessing");
    line += " left_out=";
    line += std::to_string(lines);
    line += " failed=";
    line += std::to_string(failed);
    line += " refused=";
    line += std::to_string(refused);
    line += " seconds=";
    line += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
    WriteLine(std::move(line));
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

std::string Observer::MetricsText(const Gauges& gauges) const {
  return metrics_ ? metrics_->Text(gauges) : std::string();
}

}  // namespace korvanta
