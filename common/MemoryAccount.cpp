#include "common/MemoryAccount.h"

#include <optional>

#include "common/ClientLeftSignal.h"
#include "common/WorkWaiter.h"

namespace korvanta {

BuildCharge::BuildCharge(MemoryAccount* account) : account_(account), charge_(account, 0) {
  if (account_ == nullptr) return;
  const std::lock_guard lock(account_->builds_mutex_);
  ticket_ = account_->next_build_++;
  account_->builds_.emplace(ticket_, 0);
}

BuildCharge::~BuildCharge() {
  charge_.Resize(0);
  if (account_ == nullptr) return;
  {
    const std::lock_guard lock(account_->builds_mutex_);
    account_->builds_.erase(ticket_);
  }
  account_->builds_changed_.notify_all();
}

void BuildCharge::Resize(std::size_t bytes) {
  if (account_ == nullptr) return;
  MemoryAccount& account = *account_;
  if (bytes <= charge_.Bytes()) {
    {
      const std::lock_guard lock(account.builds_mutex_);
      charge_.Resize(bytes);
      account.builds_[ticket_] = bytes;
    }
    account.builds_changed_.notify_all();
    return;
  }
  if (static_cast<std::int64_t>(bytes) > account.Budget()) throw MemoryBudgetExceeded();
  const auto more = static_cast<std::int64_t>(bytes - charge_.Bytes());
  std::unique_lock lock(account.builds_mutex_);
  // The oldest build may take what younger builds hold (they wait for it, it never waits for them); any
  // build waits for memory held by what is not a build (bodies being read, answers being written).
  const auto fits = [&] {
    std::int64_t younger = 0;
    if (account.builds_.begin()->first == ticket_) {
      for (const auto& [ticket, held] : account.builds_)
        if (ticket != ticket_) younger += static_cast<std::int64_t>(held);
    }
    return account.Within(more - younger);
  };
  const auto until = std::chrono::steady_clock::now() + account.BuildWait();
  // Memory given back outside builds (answers written, bodies handed over) wakes no one: look again now
  // and then.
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& waiting) : count(waiting) { ++count; }
    ~Waiting() { --count; }
  };
  std::optional<Waiting> waiting;
  if (!fits()) waiting.emplace(account.builds_waiting_);
  while (!fits()) {
    if (ClientLeftSignal::Requested()) throw WorkCalledOff();
    if (std::chrono::steady_clock::now() >= until) throw MemoryBudgetExceeded();
    if (WorkWaiter::Suspends()) {
      // Work on the event loop gives its thread back while it waits: the memory may be freed there.
      lock.unlock();
      WorkWaiter::Pause(kLookAgain);
      lock.lock();
    } else {
      account.builds_changed_.wait_for(lock, kLookAgain);
    }
  }
  charge_.Resize(bytes);
  account.builds_[ticket_] = bytes;
}

}  // namespace korvanta
