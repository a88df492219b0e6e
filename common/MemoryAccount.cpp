#include "common/MemoryAccount.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/StopSignal.h"

namespace korvanta {

namespace {

// The builds in progress, by the order they began.
struct BuildLine {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::size_t> active;  // the bytes each holds
};

BuildLine& Line() {
  static BuildLine line;
  return line;
}

}  // namespace

BuildCharge::BuildCharge() {
  BuildLine& line = Line();
  const std::lock_guard lock(line.mutex);
  ticket_ = line.next++;
  line.active.emplace(ticket_, 0);
}

BuildCharge::~BuildCharge() {
  BuildLine& line = Line();
  charge_.Resize(0);
  {
    const std::lock_guard lock(line.mutex);
    line.active.erase(ticket_);
  }
  line.changed.notify_all();
}

void BuildCharge::Resize(std::size_t bytes) {
  BuildLine& line = Line();
  if (bytes <= charge_.Bytes()) {
    {
      const std::lock_guard lock(line.mutex);
      charge_.Resize(bytes);
      line.active[ticket_] = bytes;
    }
    line.changed.notify_all();
    return;
  }
  if (static_cast<std::int64_t>(bytes) > MemoryAccount::Budget()) throw MemoryBudgetExceeded();
  const auto more = static_cast<std::int64_t>(bytes - charge_.Bytes());
  std::unique_lock lock(line.mutex);
  // The oldest build may take what younger builds hold (they wait for it, it never waits for them); any
  // build waits for memory held by what is not a build (bodies being read, answers being written).
  const auto fits = [&] {
    std::int64_t younger = 0;
    if (line.active.begin()->first == ticket_) {
      for (const auto& [ticket, held] : line.active)
        if (ticket != ticket_) younger += static_cast<std::int64_t>(held);
    }
    return MemoryAccount::Within(more - younger);
  };
  const auto until = std::chrono::steady_clock::now() + MemoryAccount::BuildWait();
  // Memory given back outside builds (answers written, bodies handed over) wakes no one: look again now
  // and then.
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  while (!fits()) {
    if (StopSignal::Requested()) throw WorkStopped();
    if (std::chrono::steady_clock::now() >= until) throw MemoryBudgetExceeded();
    line.changed.wait_for(lock, kLookAgain);
  }
  charge_.Resize(bytes);
  line.active[ticket_] = bytes;
}

}  // namespace korvanta
