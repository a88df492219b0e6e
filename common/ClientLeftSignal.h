#pragma once

#include <atomic>
#include <exception>

#include "common/WorkLocals.h"

namespace korvanta {

// The clients of the work this thread is doing may all have left (or been cut by a stop), and the work is
// then called off: a flag that whoever runs that work sets on the thread, and that the long steps (a
// statement's wait for rows, a list's growth) look at. Installed per thread, like the request scope, and
// set again at every thread hop.
class ClientLeftSignal {
 public:
  explicit ClientLeftSignal(const std::atomic<bool>* flag) noexcept : outer_(WorkLocals::Here().client_left) {
    WorkLocals::Here().client_left = flag;
  }
  ~ClientLeftSignal() { WorkLocals::Here().client_left = outer_; }
  ClientLeftSignal(const ClientLeftSignal&) = delete;
  ClientLeftSignal& operator=(const ClientLeftSignal&) = delete;

  // A flag is installed on this thread: its work may be called off.
  static bool Watched() noexcept { return WorkLocals::Here().client_left != nullptr; }
  // The work of this thread was called off.
  static bool Requested() noexcept {
    const std::atomic<bool>* flag = WorkLocals::Here().client_left;
    return flag != nullptr && flag->load(std::memory_order_relaxed);
  }

 private:
  const std::atomic<bool>* outer_;
};

// The work was called off because nobody waits for its result any more.
class WorkCalledOff : public std::exception {
 public:
  const char* what() const noexcept override { return "the request was abandoned by its client"; }
};

}  // namespace korvanta
