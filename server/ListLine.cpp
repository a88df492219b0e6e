#include "server/ListLine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "common/ClientLeftSignal.h"
#include "common/SmallList.h"
#include "server/OnWorker.h"

namespace korvanta {

namespace {

// A list's build is bulk work (rows by the hundred thousand, compression at the highest level): its thread,
// and the compressing threads it starts, run at a lower priority than the socket thread, the handlers and
// the database, so that a crowd's large lists never slow its small requests. Once per builder thread; a
// thread cannot raise its priority again without privileges, so the builders are threads of their own.
void YieldToOtherWork() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + ListLine::kBuildNice, 19));
}

}  // namespace

bool ListLine::Small(std::string_view route) const {
  const auto known = last_size_.find(route);
  return known != last_size_.end() && known->second < kSmall;
}

std::shared_ptr<ListLine::Build> ListLine::Enter(std::string key, std::string_view route, Work work,
                                                 const boost::asio::ip::address& client) {
  if (share_) {
    const auto waiting = waiting_.find(key);
    if (waiting != waiting_.end()) {
      ++waiting->second->waiters;
      return waiting->second;
    }
    // A build still opening its connection reads what is there after this request arrived; one called
    // off (all its requests left) is not joined.
    const auto started = started_.find(key);
    if (started != started_.end()) {
      Build& build = *started->second;
      if (!build.stop->load(std::memory_order_relaxed) && build.gate->TryJoin()) {
        ++build.waiters;
        return started->second;
      }
    }
  }
  auto build = std::make_shared<Build>(context_);
  build->key = std::move(key);
  build->route = route;
  build->work = std::move(work);
  build->waiters = 1;
  // The first build of a list of unknown size runs at once: it may well be small.
  if (!last_size_.contains(route) && probing_.insert(route).second) build->probe = build->skips_slots = true;
  if (Small(route)) build->small = build->skips_slots = true;
  build->entry = std::make_unique<Admission::Entry>(admission_, client, false);
  build->entry->wake = [this] { PumpSoon(); };
  build->urgent.expires_after(queue_wait_ / 2);
  build->urgent.async_wait(
      [this, weak = std::weak_ptr<Build>(build)](const boost::system::error_code& error) {
        const std::shared_ptr<Build> waited = weak.lock();
        if (error || !waited || waited->started) return;
        waited->waited_long = waited->skips_slots = true;
        Pump();
      });
  queue_.push_back(build);
  if (share_) waiting_.emplace(build->key, build);
  Pump();
  return build;
}

void ListLine::Leave(Build& build) {
  if (--build.waiters > 0) return;
  if (build.started) {
    build.stop->store(true, std::memory_order_relaxed);
    return;
  }
  if (build.probe) probing_.erase(build.route);
  const auto waiting = waiting_.find(build.key);
  if (waiting != waiting_.end() && waiting->second.get() == &build) waiting_.erase(waiting);
  // Last: the queue may hold the only reference to the build.
  queue_.erase(
      std::remove_if(queue_.begin(), queue_.end(),
                     [&build](const std::shared_ptr<Build>& queued) { return queued.get() == &build; }),
      queue_.end());
}

void ListLine::PumpSoon() {
  if (pump_posted_) return;
  pump_posted_ = true;
  boost::asio::post(context_, [this] {
    pump_posted_ = false;
    Pump();
  });
}

void ListLine::Pump() {
  if (workers_ == nullptr) return;
  for (auto next = queue_.begin(); next != queue_.end();) {
    Build& build = **next;
    // A build gathers requests while the same list is being built, until its first request has waited
    // half the queue wait.
    if (share_ && !build.waited_long && building_.contains(build.key)) {
      ++next;
      continue;
    }
    // A build waits for a slot, and for the first build of its list to tell whether the list is small;
    // one that needs no slot, further back, may still start.
    if (!build.skips_slots && (running_ >= slots_ || probing_.contains(build.route))) {
      ++next;
      continue;
    }
    // No place free: the admission wakes the line when one is given to this build.
    if (!build.entry->HoldsPlace() && !admission_.AskPlace(*build.entry)) return;
    std::shared_ptr<Build> starting = std::move(*next);
    next = queue_.erase(next);
    const auto waiting = waiting_.find(starting->key);
    if (waiting != waiting_.end() && waiting->second == starting) waiting_.erase(waiting);
    starting->started = true;
    if (share_) started_[starting->key] = starting;
    ++building_[starting->key];
    starting->changed.cancel();
    if (!starting->skips_slots) ++running_;
    boost::asio::co_spawn(context_, Run(std::move(starting)), boost::asio::detached);
  }
}

boost::asio::awaitable<void> ListLine::Run(std::shared_ptr<Build> build) {
  // The work runs on a worker with its stop flag installed there; the line hears of its end here.
  // A list's first build after a start keeps the server's priority: it may be small, and the requests for
  // the list that come meanwhile wait for it to tell.
  const bool bulk = !build->small && !build->probe;
  auto task = [work = std::move(build->work), stop = build->stop, gate = build->gate, bulk,
               small = build->small]() -> std::shared_ptr<const ReadyAnswer> {
    if (bulk) YieldToOtherWork();
    const ClientLeftSignal signal(stop.get());
    const StatementGate::Installed installed(gate.get());
    const SmallList::Installed expected(small);
    return work();
  };
  // A small list whose route takes no parameter (the same list every time, whose last size tells its next)
  // is built on the loop itself when the listener has one for it.
  const bool on_loop = build->small && loop_ != nullptr && build->route.find(':') == std::string_view::npos;
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  if (on_loop) {
    build->result = co_await loop_->Run(std::move(task));
  } else {
    build->result = co_await OnWorker(bulk ? *builders_ : *workers_, std::move(task));
  }
  if (const auto building = building_.find(build->key); --building->second == 0) building_.erase(building);
  if (const auto started = started_.find(build->key); started != started_.end() && started->second == build)
    started_.erase(started);
  build->done = true;
  build->changed.cancel();
  admission_.GivePlaceBack(*build->entry);
  if (!build->skips_slots) --running_;
  if (build->result) {
    // A list that went out tells its size; a failure page tells nothing of it. A list refused for want of
    // memory may have grown since it was last known: its size is unknown again, so that it is read row by
    // row rather than in one result (a list read whole could never be served once it outgrew the memory).
    if (build->result->wire.message.result_int() == 200) {
      last_size_[build->route] = build->result->text_size;
    } else if (build->result->refused == RefusalReason::kMemory) {
      last_size_.erase(build->route);
    }
    probing_.erase(build->route);
    // Requests that came while the list's size was unknown wait no longer than they must.
    if (Small(build->route))
      for (const std::shared_ptr<Build>& queued : queue_)
        if (queued->route == build->route) queued->small = queued->skips_slots = true;
  } else if (build->probe) {
    probing_.erase(build->route);
  }
  Pump();
}

}  // namespace korvanta
