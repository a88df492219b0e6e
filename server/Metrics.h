#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvanta {

// What the metrics show as it is at the moment they are read.
struct Gauges {
  int requests_in_progress = 0;
  int requests_waiting = 0;     // whole requests waiting for their turn
  int db_connections_open = 0;  // connections of the shared definition, in use or kept
  int db_connections_idle = 0;  // of those, kept idle for reuse
};

// The counters of the metrics listener. Label values are names the server chose (methods it knows,
// registered route patterns, statuses, reasons), so their number stays small whatever clients send.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Request(std::string_view method, std::string_view route, int status, double seconds);
  void Refused(std::string_view reason);
  void Guess(std::string_view kind, bool refused);
  void Abandoned(std::string_view route);
  void OperationError(std::string_view route);
  void DatabaseConnect(double seconds, bool connected);
  // The counters and `gauges` in Prometheus' text format.
  std::string Text(const Gauges& gauges);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

}  // namespace korvanta
