#include "server/LoopWork.h"

#include <cxxabi.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <memory>

#include "common/WorkLocals.h"
#include "common/WorkWaiter.h"

namespace korvanta {

namespace asio = boost::asio;
namespace ctx = boost::context;

namespace {

// Stacks kept for the next fibers: as many as requests are usually handled at once on a busy server.
constexpr std::size_t kKeptStacks = 64;

// The C++ runtime's record of this thread's exceptions being handled (the Itanium C++ ABI's
// __cxa_eh_globals: the caught ones, innermost first, and how many are thrown and not yet caught). A fiber
// that waits inside a catch block or while unwinding takes its part along, as it does its work locals.
struct ExceptionsInFlight {
  void* caught = nullptr;
  unsigned int uncaught = 0;

  static ExceptionsInFlight& Here() noexcept {
    return *reinterpret_cast<ExceptionsInFlight*>(abi::__cxa_get_globals());
  }
};

}  // namespace

// Gives out the loop's kept stacks, so that a fiber costs no mapping of its own.
struct LoopWork::KeptStack {
  LoopWork* work;
  ctx::stack_context allocate() { return work->TakeStack(); }
  void deallocate(ctx::stack_context& stack) noexcept { work->GiveStack(stack); }
};

// One work's fiber. Suspended, it is owned by the handlers of the waits it started; it ends when its work
// has returned.
class LoopWork::Fiber final : public WorkWaiter, public std::enable_shared_from_this<LoopWork::Fiber> {
 public:
  Fiber(LoopWork& owner, std::unique_ptr<Body> body) : owner_(owner), body_(std::move(body)) {}

  // From the loop: runs the fiber until it waits or ends.
  void Resume() {
    if (!started_) {
      started_ = true;
      fiber_ = ctx::fiber(std::allocator_arg, KeptStack{&owner_}, [this](ctx::fiber&& loop) {
        loop_ = std::move(loop);
        {
          const WorkWaiter::Installed installed(this);
          (*body_)();
        }
        body_.reset();
        return std::move(loop_);
      });
    }
    SwapContext();
    fiber_ = std::move(fiber_).resume();
    SwapContext();
  }

 private:
  // The work locals and exceptions in flight of the loop and of this fiber trade places.
  void SwapContext() noexcept {
    std::swap(WorkLocals::Here(), locals_);
    std::swap(ExceptionsInFlight::Here(), exceptions_);
  }

  // From inside: back to the loop until a handler resumes it.
  void Suspend() { loop_ = std::move(loop_).resume(); }

  // Every wait started here has ended before this returns: the handlers refer to its frame.
  struct Waiting {
    int pending = 0;
    int result = 0;
    bool decided = false;
  };

  int WaitSocket(int fd, bool writing, int timeout_ms) override {
    // First the other work the loop has ready: the database has often answered by the time it is done,
    // and the socket is then read without being watched at all (watching it costs three epoll_ctl calls).
    // Only when that found nothing is the socket watched.
    if (!writing && timeout_ms != 0 && looked_ != fd) {
      looked_ = fd;
      const std::shared_ptr<Fiber> self = shared_from_this();
      asio::post(owner_.context_, [self] { self->Resume(); });
      Suspend();
      return 1;
    }
    looked_ = -1;
    asio::posix::stream_descriptor socket(owner_.context_);
    boost::system::error_code error;
    socket.assign(fd, error);
    if (error) {
      errno = error.value();
      return -1;
    }
    asio::steady_timer timer(owner_.context_);
    Waiting waiting;
    const std::shared_ptr<Fiber> self = shared_from_this();
    auto end = [this, self, &waiting, &socket, &timer](int result) {
      if (!waiting.decided) {
        waiting.decided = true;
        waiting.result = result;
        boost::system::error_code ignored;
        socket.cancel(ignored);
        timer.cancel();
      }
      if (--waiting.pending == 0) Resume();
    };
    auto ready = [end](const boost::system::error_code& wait_error) mutable {
      if (wait_error == asio::error::operation_aborted) return end(0);
      if (wait_error) errno = wait_error.value();
      end(wait_error ? -1 : 1);
    };
    ++waiting.pending;
    socket.async_wait(asio::posix::stream_descriptor::wait_read, ready);
    if (writing) {
      ++waiting.pending;
      socket.async_wait(asio::posix::stream_descriptor::wait_write, ready);
    }
    if (timeout_ms >= 0) {
      ++waiting.pending;
      timer.expires_after(std::chrono::milliseconds(timeout_ms));
      timer.async_wait([end](const boost::system::error_code&) mutable { end(0); });
    }
    Suspend();
    // The descriptor stays open: it is the database connection's.
    socket.release();
    return waiting.result;
  }

  void WaitFor(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(owner_.context_, duration);
    const std::shared_ptr<Fiber> self = shared_from_this();
    timer.async_wait([this, self](const boost::system::error_code&) { Resume(); });
    Suspend();
  }

  void RunElsewhere(const std::function<void()>& work) override {
    WorkLocals locals = WorkLocals::Here();
    locals.waiter = nullptr;
    const std::shared_ptr<Fiber> self = shared_from_this();
    asio::post(owner_.workers_, [this, self, &work, locals]() mutable {
      std::swap(WorkLocals::Here(), locals);
      work();
      std::swap(WorkLocals::Here(), locals);
      asio::post(owner_.context_, [self] { self->Resume(); });
    });
    Suspend();
  }

  LoopWork& owner_;
  std::unique_ptr<Body> body_;
  bool started_ = false;
  ctx::fiber fiber_;  // the fiber, while it is suspended
  ctx::fiber loop_;   // inside the fiber: the loop it goes back to
  WorkLocals locals_;
  ExceptionsInFlight exceptions_;
  int looked_ = -1;  // the socket reported ready without a wait, to be watched if it had nothing yet
};

LoopWork::~LoopWork() {
  ctx::protected_fixedsize_stack mapped(kStackSize);
  for (ctx::stack_context& stack : stacks_)
    mapped.deallocate(stack);
}

void LoopWork::Start(std::unique_ptr<Body> body) {
  auto fiber = std::make_shared<Fiber>(*this, std::move(body));
  asio::post(context_, [fiber] { fiber->Resume(); });
}

ctx::stack_context LoopWork::TakeStack() {
  if (stacks_.empty()) return ctx::protected_fixedsize_stack(kStackSize).allocate();
  const ctx::stack_context stack = stacks_.back();
  stacks_.pop_back();
  return stack;
}

void LoopWork::GiveStack(ctx::stack_context stack) noexcept {
  if (stacks_.size() < kKeptStacks) {
    try {
      stacks_.push_back(stack);
      return;
    } catch (...) {
    }
  }
  ctx::protected_fixedsize_stack(kStackSize).deallocate(stack);
}

}  // namespace korvanta
