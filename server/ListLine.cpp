#include "server/ListLine.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/StopSignal.h"
#include "server/OnWorker.h"

namespace korvanta {

bool ListLine::Small(std::string_view route) const {
  const auto known = last_size_.find(route);
  return known != last_size_.end() && known->second < kSmall;
}

void ListLine::Learn(std::string_view route, std::size_t text_size) {
  last_size_[route] = text_size;
}

std::shared_ptr<ListLine::Build> ListLine::Enter(std::string key, Work work) {
  if (share_) {
    const auto waiting = waiting_.find(key);
    if (waiting != waiting_.end()) {
      ++waiting->second->waiters;
      return waiting->second;
    }
  }
  auto build = std::make_shared<Build>(context_);
  build->key = std::move(key);
  build->work = std::move(work);
  build->waiters = 1;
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
  queue_.erase(
      std::remove_if(queue_.begin(), queue_.end(),
                     [&build](const std::shared_ptr<Build>& queued) { return queued.get() == &build; }),
      queue_.end());
  const auto waiting = waiting_.find(build.key);
  if (waiting != waiting_.end() && waiting->second.get() == &build) waiting_.erase(waiting);
}

void ListLine::Pump() {
  while (running_ < slots_ && !queue_.empty() && workers_ != nullptr) {
    std::shared_ptr<Build> build = std::move(queue_.front());
    queue_.pop_front();
    const auto waiting = waiting_.find(build->key);
    if (waiting != waiting_.end() && waiting->second == build) waiting_.erase(waiting);
    build->started = true;
    ++running_;
    boost::asio::co_spawn(context_, Run(std::move(build)), boost::asio::detached);
  }
}

boost::asio::awaitable<void> ListLine::Run(std::shared_ptr<Build> build) {
  // The work runs on a worker with its stop flag installed there; the line hears of its end here.
  auto task = [work = std::move(build->work), stop = build->stop]() -> std::shared_ptr<const Built> {
    const StopSignal signal(stop.get());
    return work();
  };
  build->result = co_await OnWorker(*workers_, std::move(task));
  build->done = true;
  build->finished.cancel();
  --running_;
  Pump();
}

}  // namespace korvanta
