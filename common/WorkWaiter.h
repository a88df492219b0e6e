#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/WorkLocals.h"

namespace korvanta {

// How the work running on this thread waits for a socket or for a moment to pass. A worker thread blocks
// in the system; work that runs on the socket thread's event loop (a small list read on a kept database
// connection) installs a waiter that gives the loop back meanwhile, so that the other connections go on
// being served while the database answers.
class WorkWaiter {
 public:
  // Waits until `fd` can be read, or written too with `writing`, at most `timeout_ms` (negative: without a
  // limit). As poll(2): above 0 ready (or in error: reading tells), 0 the time passed, below 0 a failure
  // (errno says which). Work on the event loop may be told to look before the socket is known to be ready
  // (the other work the loop had ready ran meanwhile); a caller that finds nothing to read calls again.
  static int Socket(int fd, bool writing, int timeout_ms);
  // Lets `duration` pass.
  static void Pause(std::chrono::milliseconds duration);
  // Whether the work of this thread gives its thread back while it waits: it may then not block on a lock
  // that another work of the same thread would release.
  static bool Suspends() noexcept { return WorkLocals::Here().waiter != nullptr; }
  // Runs `work`, which blocks its thread or takes the processor for long (a new database connection: the
  // server's start of a backend and the login's key stretching): right here on a worker thread; on a
  // worker meanwhile for work on the event loop, which waits for it. Its result, or its exception.
  template <typename Work>
  static std::invoke_result_t<Work&> Blocking(Work work) {
    WorkWaiter* waiter = WorkLocals::Here().waiter;
    if (waiter == nullptr) return work();
    std::optional<std::invoke_result_t<Work&>> result;
    std::exception_ptr error;
    waiter->RunElsewhere([&] {
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  // Puts `waiter` on this thread for the work it runs.
  class Installed {
   public:
    explicit Installed(WorkWaiter* waiter) noexcept : outer_(WorkLocals::Here().waiter) {
      WorkLocals::Here().waiter = waiter;
    }
    ~Installed() { WorkLocals::Here().waiter = outer_; }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    WorkWaiter* outer_;
  };

 protected:
  ~WorkWaiter() = default;
  virtual int WaitSocket(int fd, bool writing, int timeout_ms) = 0;
  virtual void WaitFor(std::chrono::milliseconds duration) = 0;
  // Runs `work` on another thread, with this work's locals there, and waits for it; `work` throws nothing.
  virtual void RunElsewhere(const std::function<void()>& work) = 0;
};

}  // namespace korvanta
