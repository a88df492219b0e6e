#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace korvanta {

// The lines the server writes on standard error (the journal under systemd): one write per line, a level
// prefix for the journal or a UTC time, and values written so that nothing a client sends can break a line
// or forge another.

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

// The access line of `record`.
void WriteAccessLine(bool journal, const AccessRecord& record);
// The failure line of `error`, answered with `outcome` (and `answer`, the error text it gave), labelled
// with the request running on this thread.
void WriteFailureLine(bool journal, const std::exception& error, std::string_view outcome,
                      std::string_view answer);
// What `client` guessed of `kind` on `route` over `interval`; and the sums of `lines` such lines left out.
void WriteGuessLine(bool journal, std::string_view client, std::string_view kind, std::string_view route,
                    std::uint64_t failed, std::uint64_t refused,
                    std::chrono::steady_clock::duration interval);
void WriteGuessLeftOutLine(bool journal, std::uint64_t lines, std::uint64_t failed, std::uint64_t refused,
                           std::chrono::steady_clock::duration interval);

// Label values the server chose: a method it knows or "other", a route pattern or "unmatched".
std::string_view MethodLabel(std::string_view method);
std::string_view RouteLabel(std::string_view route);

}  // namespace korvanta
