#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "common/Error.h"

namespace korvanta {

// The bytes the server holds for requests: bodies being read, rows fetched, answers being built, answers
// waiting for their readers. Start-up makes one account for the process, with one budget, and hands it on:
// the listener weighs bodies against it, the database layer and the compression stage charge it from the
// workers. Thread-safe.
class MemoryAccount {
 public:
  // Without a budget the account only counts. `build_wait`: how long a list's build may wait for memory
  // that older builds hold (BuildCharge).
  explicit MemoryAccount(std::int64_t budget = std::numeric_limits<std::int64_t>::max(),
                         std::chrono::milliseconds build_wait = std::chrono::milliseconds(0)) noexcept
      : budget_(budget), build_wait_(build_wait) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  std::int64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
  void Add(std::int64_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }
  std::int64_t Budget() const noexcept { return budget_; }
  std::chrono::milliseconds BuildWait() const noexcept { return build_wait_; }
  bool Within(std::int64_t more) const noexcept { return Used() + more <= Budget(); }
  // Builds waiting for memory now: memory given back goes to them before bodies waiting to be read.
  int BuildsWaiting() const noexcept { return builds_waiting_.load(std::memory_order_relaxed); }

 private:
  friend class BuildCharge;
  std::atomic<std::int64_t> used_{0};
  std::atomic<int> builds_waiting_{0};
  const std::int64_t budget_;
  const std::chrono::milliseconds build_wait_;
  // The builds in progress, by the order they began, and the bytes each holds.
  std::mutex builds_mutex_;
  std::condition_variable builds_changed_;
  std::uint64_t next_build_ = 0;
  std::map<std::uint64_t, std::size_t> builds_;
};

// A request's rows or answer that would take the account beyond its budget. The pipeline answers it like a
// request beyond the places: status 500 and the text of too many requests.
class MemoryBudgetExceeded : public Error {
 public:
  MemoryBudgetExceeded() : Error("EOutOfMemory", "The server's memory budget is spent") {}
};

// Holds bytes on an account while it lives; without an account it holds nothing (nothing is counted).
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(MemoryAccount* account, std::size_t bytes) : account_(account) { Resize(bytes); }
  MemoryCharge(MemoryCharge&& other) noexcept
      : account_(other.account_), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      Resize(0);
      account_ = other.account_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryCharge() { Resize(0); }

  void Resize(std::size_t bytes) noexcept {
    if (account_ != nullptr)
      account_->Add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(bytes_));
    bytes_ = bytes;
  }
  std::size_t Bytes() const noexcept { return bytes_; }
  MemoryAccount* Account() const noexcept { return account_; }

  // Holds `bytes` if the account stays within its budget; throws MemoryBudgetExceeded otherwise.
  static MemoryCharge Reserve(MemoryAccount* account, std::size_t bytes) {
    if (account != nullptr && !account->Within(static_cast<std::int64_t>(bytes)))
      throw MemoryBudgetExceeded();
    return MemoryCharge(account, bytes);
  }

 private:
  MemoryAccount* account_ = nullptr;
  std::size_t bytes_ = 0;
};

// The memory a list's build holds as it grows (its text, its compressor, its rows). Builds grow in the
// order they began: the oldest build in progress may take what younger builds hold, so that it can always
// finish and give its memory back; a younger build that would take the account beyond the budget waits
// until older builds (or answers being written) have given memory back. Any build waits at most the
// account's BuildWait() and is refused after that; a list larger than the whole budget is refused at once.
// A build waits only for older ones, never the other way round, so no two builds wait on each other. A
// build whose work is called off (ClientLeftSignal) stops waiting. Without an account nothing is counted.
class BuildCharge {
 public:
  explicit BuildCharge(MemoryAccount* account);
  ~BuildCharge();
  BuildCharge(const BuildCharge&) = delete;
  BuildCharge& operator=(const BuildCharge&) = delete;

  // Holds `bytes` from now on; may wait as above; throws MemoryBudgetExceeded or WorkCalledOff.
  void Resize(std::size_t bytes);
  std::size_t Bytes() const noexcept { return charge_.Bytes(); }

 private:
  MemoryAccount* account_;
  std::uint64_t ticket_ = 0;
  MemoryCharge charge_;
};

}  // namespace korvanta
