#pragma once

#include <atomic>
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
  static bool Within(std::int64_t more) noexcept { return Used() + more <= Budget(); }

 private:
  static inline std::atomic<std::int64_t> used_{0};
  static inline std::atomic<std::int64_t> budget_{std::numeric_limits<std::int64_t>::max()};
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

}  // namespace korvanta
