#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/MemoryAccount.h"
#include "common/StatementGate.h"
#include "server/Admission.h"
#include "server/Job.h"
#include "server/LoopWork.h"

namespace korvanta {

// Building lists (statement, JSON, compression) in turn. The lists' builds start in the order their
// requests arrived, at most `slots` at once, so that the first ones finish early instead of all of them
// sharing the processor until the end; a build takes one of the places of the requests handled at once
// only when it starts, and a request waits for its turn before its statement starts, so waiting holds
// neither a place nor a database connection. Requests for the same list (the same raw target and encoding)
// that arrive while its build still waits for its turn, or while it has started but not yet sent its
// first statement (its database connection is being opened), join that build and get its bytes; and
// once a list's statement has started, the requests for it that come meanwhile gather in its next build,
// which starts when that one ends, so that a crowd asking for the same lists costs a few builds of each
// rather than one per request. A list that went out small the last time skips the line (it needs no slot, and
// is built on the handlers' workers, or on the socket thread's fibers when its route takes no parameter and
// the listener has them); a list whose size is not known yet (the first request for it after a
// start) is built at once, without a slot, one build at a time, and the requests that come meanwhile wait in
// line until it tells whether the list is small. Used on the listener's socket thread only.
class ListLine {
 public:
  using Work = std::function<std::shared_ptr<const ReadyAnswer>()>;

  // One build, and the requests waiting for it.
  struct Build {
    explicit Build(boost::asio::io_context& context)
        : changed(context, boost::asio::steady_timer::time_point::max()) {}
    std::string key;
    std::string_view route;
    Work work;
    int waiters = 0;
    bool probe = false;        // the first build of a list of unknown size
    bool small = false;        // of a list known to be small: built on the handlers' workers
    bool waited_long = false;  // its first request has waited half the queue wait
    bool skips_slots = false;  // a probe, a small list or an urgent build: it needs no slot
    bool started = false;
    bool done = false;
    // The answer once done; null when there is none (a failure there, or called off).
    std::shared_ptr<const ReadyAnswer> result;
    // Set when no request waits any more: the work stops where it looks (statement, growth).
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Open until the work sends its first statement: a started build may still be joined.
    std::shared_ptr<StatementGate> gate = std::make_shared<StatementGate>();
    // Cancelled when the build starts and when it is done: the waiting requests wait on it.
    boost::asio::steady_timer changed;
    // Fires when its first request has waited half the queue wait: it needs no slot from then on.
    boost::asio::steady_timer urgent{changed.get_executor()};
    // Its standing with the admission: the place it takes when it starts, for the first request's address.
    std::unique_ptr<Admission::Entry> entry;
  };

  // `queue_wait`: how long a request may wait for its build to start; a build whose first request has
  // waited half of it starts without a slot, so that its requests are answered rather than refused.
  ListLine(boost::asio::io_context& context, Admission& admission, int slots, bool share,
           std::chrono::steady_clock::duration queue_wait) noexcept
      : context_(context), admission_(admission), slots_(slots), share_(share), queue_wait_(queue_wait) {}

  // The workers that run the builds while the listener runs: `builders` for lists known to be large
  // (at a lower priority), `loop` (when given) for lists known to be small, `workers` (the handlers') for
  // the others.
  void SetWorkers(boost::asio::thread_pool* workers, boost::asio::thread_pool* builders,
                  LoopWork* loop) noexcept {
    workers_ = workers;
    builders_ = builders;
    loop_ = loop;
  }

  // A list of `route` whose last text (before compression) was smaller than this does not wait for a turn.
  static constexpr std::size_t kSmall = 64 * 1024;
  // How much lower than the server's own the priority of the builders' threads is (nice steps).
  static constexpr int kBuildNice = 10;

  // Puts a request for the list `key` of `route` from `client` in line: it joins the build of that key
  // still waiting for its turn or started without a statement yet (when sharing), or a new build of
  // `work`.
  std::shared_ptr<Build> Enter(std::string key, std::string_view route, Work work,
                               const boost::asio::ip::address& client);
  // A request leaves its build before it is done (its client went away, or it waited too long). A build
  // nobody waits for any more is dropped if it has not started, or else called off.
  void Leave(Build& build);

  int Running() const noexcept { return running_; }

 private:
  bool Small(std::string_view route) const;
  void Pump();
  void PumpSoon();
  boost::asio::awaitable<void> Run(std::shared_ptr<Build> build);

  boost::asio::io_context& context_;
  Admission& admission_;
  boost::asio::thread_pool* workers_ = nullptr;
  boost::asio::thread_pool* builders_ = nullptr;
  LoopWork* loop_ = nullptr;
  const int slots_;
  const bool share_;
  const std::chrono::steady_clock::duration queue_wait_;
  int running_ = 0;  // builds holding a slot
  bool pump_posted_ = false;
  std::deque<std::shared_ptr<Build>> queue_;
  std::map<std::string, std::shared_ptr<Build>, std::less<>> waiting_;  // builds not started, by key
  std::map<std::string, std::shared_ptr<Build>, std::less<>> started_;  // the last build started, by key
  std::map<std::string_view, std::size_t> last_size_;                   // by route pattern
  std::set<std::string_view> probing_;                // routes of unknown size whose first build runs
  std::map<std::string, int, std::less<>> building_;  // lists being built, by key: builds running
};

}  // namespace korvanta
