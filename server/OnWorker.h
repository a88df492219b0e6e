#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace korvanta {

// Runs `work` on a thread of `workers`; the awaiting coroutine resumes on its own executor with the
// result. That executor is kept busy meanwhile, so it does not run out of work while `work` waits (on the
// database, say).
template <typename Work>
auto OnWorker(boost::asio::thread_pool& workers, Work work) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Work&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&workers](auto handler, Work task) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(workers, [handler = std::move(handler), task = std::move(task),
                             guard = std::move(guard)]() mutable {
          Result result = task();
          asio::post(guard.get_executor(),
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace korvanta
