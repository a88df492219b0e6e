/*
 * Keeps the server's Prometheus counters, gauges and histograms and renders them as text. Metrics
 * holds a single Families object, whose constructor registers the metric families with one
 * registry; the reporting methods then pick a series by its labels and increment or observe it.
 * Adding labels that already exist returns the existing series, so the same call serves the first
 * event and later ones. Counters and histograms move as events are reported, whereas the gauges
 * are set from the caller's snapshot just before Text collects the registry.
 */
#include "server/Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <charconv>

#include "server/RefusalReason.h"

namespace korvanta {

// Hides the Prometheus types from users of the header. Apart from the registry, its members are
// references to objects the registry owns, so they are valid exactly as long as registry_ is.
// Members are initialized in the order of their declaration, whatever the order of the initializer
// list.
struct Metrics::Families {
  Families()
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
    // Creates the four combinations of kind and outcome at 0. The strings must match what Guess is
    // called with and writes, or events would land in a new series while these stay at 0.
    for (const char* kind : {"credentials", "sign_in"})
      for (const char* outcome : {"failed", "refused"})
        guesses_.Add({{"kind", kind}, {"outcome", outcome}});
  }

  // Upper bounds in seconds, ascending as a histogram requires. A request of 0.03 s falls into the
  // 0.05 bucket, and the text output also counts it in the larger ones; one over 60 s shows only
  // under +Inf. Sharing one set lets the buckets of different routes be added up.
  static const prometheus::Histogram::BucketBoundaries& RequestBuckets() {
    static const prometheus::Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                 1,     2.5,  5,     10,   30,  60};
    return buckets;
  }

  // Has to stay the first member: the initializers of the families below dereference it.
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Gauge& in_progress_;
  prometheus::Gauge& waiting_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Family<prometheus::Counter>& operation_errors_;
  // This initializer runs at its place among the members, before the constructor's body. That is
  // why the body can already use guesses_, which is set up the same way.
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
  // The idle connections are part of the open ones, so the two series must not be summed: 7 open
  // and 3 idle mean 4 in use.
  prometheus::Family<prometheus::Gauge>& db_connections_ = prometheus::BuildGauge()
                                                               .Name("korvanta_db_connections")
                                                               .Help(
                                                                   "Database connections open (in use or "
                                                                   "kept for reuse), and of those idle")
                                                               .Register(*registry_);
  // Depends on db_connections_ being declared, and so initialized, before it.
  prometheus::Gauge& db_open_ = db_connections_.Add({{"state", "open"}});
  prometheus::Gauge& db_idle_ = db_connections_.Add({{"state", "idle"}});
};

Metrics::Metrics() : families_(std::make_unique<Families>()) {}

// Defined here because destroying the unique_ptr needs the complete Families type, which the
// header only declares.
Metrics::~Metrics() = default;

void Metrics::Request(std::string_view method, std::string_view route, int status, double seconds) {
  // to_chars adds no terminator, so the label is built from the range up to end. Eight characters
  // leave ample room for a three-digit status.
  std::array<char, 8> code{};
  const auto end = std::to_chars(code.data(), code.data() + code.size(), status).ptr;
  // Each distinct triple of method, route and status is a series that lasts as long as the
  // registry, so callers must pass values from a small fixed set, never raw client text.
  families_->requests_
      .Add({{"method", std::string(method)},
            {"route", std::string(route)},
            {"status", std::string(code.data(), end)}})
      .Increment();
  // Labelled by route alone to limit the output: a route already takes 16 lines, made of 13
  // bounds, +Inf, the sum and the count. The bounds matter only when the route's series is first
  // created.
  families_->durations_.Add({{"route", std::string(route)}}, Families::RequestBuckets()).Observe(seconds);
}

// A reason spelled as RefusalName gives it reaches the series the constructor created; another
// spelling would start a series of its own.
void Metrics::Refused(std::string_view reason) {
  families_->refused_.Add({{"reason", std::string(reason)}}).Increment();
}

void Metrics::Guess(std::string_view kind, bool refused) {
  families_->guesses_.Add({{"kind", std::string(kind)}, {"outcome", refused ? "refused" : "failed"}})
      .Increment();
}

void Metrics::Abandoned(std::string_view route) {
  families_->abandoned_.Add({{"route", std::string(route)}}).Increment();
}

void Metrics::OperationError(std::string_view route) {
  families_->operation_errors_.Add({{"operation", std::string(route)}}).Increment();
}

// A failed attempt is counted but its time is dropped, so timeouts and quick rejections do not
// distort the durations of successful connections.
void Metrics::DatabaseConnect(double seconds, bool connected) {
  if (connected) {
    families_->db_connect_.Observe(seconds);
  } else {
    families_->db_connect_errors_.Increment();
  }
}

// The gauges are set before Collect so that the text shows this snapshot; between calls they keep
// the values of the previous one.
std::string Metrics::Text(const Gauges& gauges) {
  families_->in_progress_.Set(gauges.requests_in_progress);
  families_->waiting_.Set(gauges.requests_waiting);
  families_->db_open_.Set(gauges.db_connections_open);
  families_->db_idle_.Set(gauges.db_connections_idle);
  return prometheus::TextSerializer().Serialize(families_->registry_->Collect());
}

}  // namespace korvanta
