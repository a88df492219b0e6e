#pragma once

#include "common/WorkLocals.h"

namespace korvanta {

// Whether the list the work on this thread builds went out small the last time it was built (the server
// keeps each list's last size). The database layer then takes its rows from the client library in one
// result rather than one result per row: for a list of a few dozen rows, a result per row (the client
// library copies the columns' descriptions into each) costs more than the rows themselves. A list that
// grew meanwhile is read whole that once, and is known to be large from then on (or, refused for want of
// memory, of unknown size, and read row by row). Installed per thread, like the client-left flag.
class SmallList {
 public:
  static bool Expected() noexcept { return WorkLocals::Here().small_list; }

  // Says for the work this thread runs whether its list is expected to be small.
  class Installed {
   public:
    explicit Installed(bool small) noexcept : outer_(WorkLocals::Here().small_list) {
      WorkLocals::Here().small_list = small;
    }
    ~Installed() { WorkLocals::Here().small_list = outer_; }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    bool outer_;
  };
};

}  // namespace korvanta
