#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/Error.h"

namespace korvanta {

// The bytes the server holds for requests: bodies being read, rows fetched, answers being built, answers
// waiting for their readers. One account for the process, with one budget: the listener admits a request
// only while the account is within it, and the rows and answer of a request that would go beyond it are
// refused (MemoryBudgetExceeded).
class MemoryAccount {
 public:
  static std::int64_t Used() noexcept { return used_.load(std::memory_order_relaxed); }
  static void Add(std::int64_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }
  static std::int64_t Budget() noexcept { return budget_.load(std::memory_order_relaxed); }
  // Set at start-up; without it the budget has no bound.
  static void SetBudget(std::int64_t bytes) noexcept { budget_.store(bytes, std::memory_order_relaxed); }
  // How long a list's build may wait for memory that older builds hold (BuildCharge); set at start-up.
  static std::chrono::milliseconds BuildWait() noexcept {
    return std::chrono::milliseconds(build_wait_ms_.load(std::memory_order_relaxed));
  }
  static void SetBuildWait(std::chrono::milliseconds wait) noexcept {
    build_wait_ms_.store(wait.count(), std::memory_order_relaxed);
  }
  static bool Within(std::int64_t more) noexcept { return Used() + more <= Budget(); }

 private:
  static inline std::atomic<std::int64_t> used_{0};
  static inline std::atomic<std::int64_t> budget_{std::numeric_limits<std::int64_t>::max()};
  static inline std::atomic<std::int64_t> build_wait_ms_{0};
};

// A request's rows or answer that would take the account beyond its budget. The pipeline answers it like a
// request beyond the places: status 500 and the text of too many requests.
class MemoryBudgetExceeded : public Error {
 public:
  MemoryBudgetExceeded() : Error("EOutOfMemory", "The server's memory budget is spent") {}
};

// Holds bytes on the account while it lives.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(std::size_t bytes) { Resize(bytes); }
  MemoryCharge(MemoryCharge&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      Resize(0);
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  ~MemoryCharge() { Resize(0); }

  void Resize(std::size_t bytes) noexcept {
    MemoryAccount::Add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(bytes_));
    bytes_ = bytes;
  }
  std::size_t Bytes() const noexcept { return bytes_; }

  // Holds `bytes` if the account stays within its budget; throws MemoryBudgetExceeded otherwise.
  static MemoryCharge Reserve(std::size_t bytes) {
    if (!MemoryAccount::Within(static_cast<std::int64_t>(bytes))) throw MemoryBudgetExceeded();
    return MemoryCharge(bytes);
  }

 private:
  std::size_t bytes_ = 0;
};

// The memory a list's build holds as it grows (its text, its compressor, its rows). Builds grow in the
// order they began: the oldest build in progress may take what younger builds hold, so that it can always
// finish and give its memory back; a younger build that would take the account beyond the budget waits
// until older builds (or answers being written) have given memory back. Any build waits at most
// MemoryAccount::BuildWait() and is refused after that; a list larger than the whole budget is refused at
// once. A build waits only for older ones, never the other way round, so no two builds wait on each
// other. A build whose work is called off (StopSignal) stops waiting.
class BuildCharge {
 public:
  BuildCharge();
  ~BuildCharge();
  BuildCharge(const BuildCharge&) = delete;
  BuildCharge& operator=(const BuildCharge&) = delete;

  // Holds `bytes` from now on; may wait as above; throws MemoryBudgetExceeded or WorkStopped.
  void Resize(std::size_t bytes);
  std::size_t Bytes() const noexcept { return charge_.Bytes(); }

 private:
  std::uint64_t ticket_;
  MemoryCharge charge_;
};

}  // namespace korvanta
