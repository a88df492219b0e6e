#pragma once

#include <atomic>

#include "common/WorkLocals.h"

namespace korvanta {

// Requests for a list may join a build of it until the build sends its first statement, so that a build
// still opening its database connection (a new backend and its login take tens of milliseconds) also
// serves the requests that come meanwhile, and what it reads is still read after every request it serves
// arrived. The thread running the build closes the gate right before the first statement; the socket
// thread lets a request join only through an open gate. Installed per thread, like the client-left flag.
class StatementGate {
 public:
  StatementGate() = default;
  StatementGate(const StatementGate&) = delete;
  StatementGate& operator=(const StatementGate&) = delete;

  // True while no statement has been sent: the caller's request is then served by this build.
  bool TryJoin() const noexcept { return !closed_.load(); }
  void Close() noexcept { closed_.store(true); }

  // Puts `gate` on this thread for the work it runs, and closes it when that work ends (a build that
  // failed before any statement serves nobody who comes later).
  class Installed {
   public:
    explicit Installed(StatementGate* gate) noexcept : outer_(WorkLocals::Here().gate) {
      WorkLocals::Here().gate = gate;
    }
    ~Installed() {
      StatementGate*& current = WorkLocals::Here().gate;
      if (current != nullptr) current->Close();
      current = outer_;
    }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    StatementGate* outer_;
  };

  // Called before a statement is sent: closes the gate installed on this thread, if any (once: later
  // statements of the same work find none).
  static void StatementStarts() {
    StatementGate*& current = WorkLocals::Here().gate;
    if (current == nullptr) return;
    current->Close();
    current = nullptr;
  }

 private:
  std::atomic<bool> closed_ = false;
};

}  // namespace korvanta
