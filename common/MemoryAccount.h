#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvanta {

// The bytes the server holds for requests: bodies being read, answers being built, answers waiting for
// their readers. One account for the process; the listener admits a request only while the account stays
// within its memory budget.
class MemoryAccount {
 public:
  static std::int64_t Used() noexcept { return used_.load(std::memory_order_relaxed); }
  static void Add(std::int64_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  static inline std::atomic<std::int64_t> used_{0};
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

 private:
  std::size_t bytes_ = 0;
};

}  // namespace korvanta
