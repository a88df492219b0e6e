#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/context/stack_context.hpp>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvanta {

// Work run on the socket thread's own event loop, each on a stack of its own (a fiber): while it waits
// for its database socket (or a moment) it gives the loop back, and it goes on when the socket is ready.
// A small list read on a kept database connection then costs no hand-off to a worker thread and back (two
// thread switches and their wake-ups for every request). What the work has installed on its thread (its
// request scope, client-left flag, statement gate) goes along with it. What would block the loop or take it
// for long (a new database connection) runs on a worker meanwhile (WorkWaiter::Blocking). Only for work
// that waits on nothing else: a lock held by other work of the loop would never be released.
class LoopWork {
 public:
  // What blocks or computes for long in a work (a new database connection) runs on `workers` meanwhile.
  LoopWork(boost::asio::io_context& context, boost::asio::thread_pool& workers) noexcept
      : context_(context), workers_(workers) {}
  ~LoopWork();
  LoopWork(const LoopWork&) = delete;
  LoopWork& operator=(const LoopWork&) = delete;

  // Runs `work` on a fiber of the loop; the awaiting coroutine goes on with its result. `work` must not
  // throw.
  template <typename Work>
  auto Run(Work work) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Work&>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [this](auto handler, Work task) {
          Start(MakeBody([handler = std::move(handler), task = std::move(task)]() mutable {
            Result result = task();
            // The awaiting coroutine goes on from its own executor, not on this fiber's stack.
            const auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          }));
        },
        asio::use_awaitable, std::move(work));
  }

  // A fiber's stack, and how much of it the work may use.
  static constexpr std::size_t kStackSize = 512 * 1024;

 private:
  class Fiber;
  friend class Fiber;
  struct KeptStack;

  // What a fiber runs (the awaiting coroutine's handler in it can only be moved).
  struct Body {
    virtual ~Body() = default;
    virtual void operator()() = 0;
  };
  template <typename Function>
  static std::unique_ptr<Body> MakeBody(Function function) {
    struct Of final : Body {
      explicit Of(Function f) : function(std::move(f)) {}
      void operator()() override { function(); }
      Function function;
    };
    return std::make_unique<Of>(std::move(function));
  }

  void Start(std::unique_ptr<Body> body);
  boost::context::stack_context TakeStack();
  void GiveStack(boost::context::stack_context stack) noexcept;

  boost::asio::io_context& context_;
  boost::asio::thread_pool& workers_;
  // Stacks of fibers that ended, for the next ones (each is mapped with a guard page below it).
  std::vector<boost::context::stack_context> stacks_;
};

}  // namespace korvanta
