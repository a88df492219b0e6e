#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/MemoryAccount.h"
#include "server/Message.h"

namespace korvanta {

// An answer made, ready for every request that waited for it: the bytes are shared and charged once.
struct Built {
  WireAnswer wire;
  MemoryCharge charge;           // the body, until the last request that shares it has written it
  std::string_view route;        // the pattern the request matched
  std::size_t text_size = 0;     // of the body before compression: what building it cost
  bool sign_in_refused = false;  // a sign-in refused for a wrong password (a guess)
};

// Building lists (statement, JSON, compression) in turn. The lists' builds start in the order their
// requests arrived, at most `slots` at once, so that the first ones finish early instead of all of them
// sharing the processor until the end; a request waits for its turn before its statement starts, so
// waiting holds no database connection. Requests for the same list (the same raw target and encoding) that
// arrive while its build still waits for its turn join that build and get its bytes. A list that went out
// small the last time skips the line. Used on the listener's socket thread only.
class ListLine {
 public:
  using Work = std::function<std::shared_ptr<const Built>()>;

  // One build, and the requests waiting for it.
  struct Build {
    explicit Build(boost::asio::io_context& context)
        : finished(context, boost::asio::steady_timer::time_point::max()) {}
    std::string key;
    Work work;
    int waiters = 0;
    bool started = false;
    bool done = false;
    // The answer once done; null when there is none (a failure there, or called off).
    std::shared_ptr<const Built> result;
    // Set when no request waits any more: the work stops where it looks (statement, growth).
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Cancelled once done: the waiting requests wait on it.
    boost::asio::steady_timer finished;
  };

  ListLine(boost::asio::io_context& context, int slots, bool share) noexcept
      : context_(context), slots_(slots), share_(share) {}

  // The workers that run the builds, while the listener runs.
  void SetWorkers(boost::asio::thread_pool* workers) noexcept { workers_ = workers; }

  // A list of `route` whose last text (before compression) was smaller than this does not wait for a turn.
  static constexpr std::size_t kSmall = 64 * 1024;
  bool Small(std::string_view route) const;
  void Learn(std::string_view route, std::size_t text_size);

  // Puts a request for the list `key` in line: it joins the build of that key still waiting for its turn
  // (when sharing), or a new build of `work`.
  std::shared_ptr<Build> Enter(std::string key, Work work);
  // A request leaves its build before it is done (its client went away). A build nobody waits for any
  // more is dropped if it has not started, or else called off.
  void Leave(Build& build);

  int Running() const noexcept { return running_; }

 private:
  void Pump();
  boost::asio::awaitable<void> Run(std::shared_ptr<Build> build);

  boost::asio::io_context& context_;
  boost::asio::thread_pool* workers_ = nullptr;
  const int slots_;
  const bool share_;
  int running_ = 0;
  std::deque<std::shared_ptr<Build>> queue_;
  std::map<std::string, std::shared_ptr<Build>, std::less<>> waiting_;  // builds not started, by key
  std::map<std::string_view, std::size_t> last_size_;                   // by route pattern
};

}  // namespace korvanta
