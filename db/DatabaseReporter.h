#pragma once

#include <exception>
#include <string_view>

namespace korvanta {

// Where the database layer tells what operators may want to know: the errors a write's guard turns into
// its failure text, and how long each database connection took to open. A connection definition holds
// one (start-up's, which passes it on to the server's observer); the database layer knows nothing of who
// listens. Called from any thread at once.
class DatabaseReporter {
 public:
  virtual ~DatabaseReporter() = default;

  // An error the guard of a write turned into `failure_text`, after rolling its transaction back.
  virtual void GuardFailure(const std::exception& error, std::string_view failure_text) const noexcept = 0;
  // A database connection opened (or, `connected` false, did not) after `seconds`.
  virtual void Connected(double seconds, bool connected) const noexcept = 0;
};

}  // namespace korvanta
