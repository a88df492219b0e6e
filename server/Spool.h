#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace korvanta {

class Spool;

// One answer's body in an unlinked file: nothing on disk outlives it, whatever ends the process.
class SpooledBody {
 public:
  SpooledBody(Spool& spool, int descriptor, std::uint64_t size) noexcept
      : spool_(spool), descriptor_(descriptor), size_(size) {}
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  int Descriptor() const noexcept { return descriptor_; }
  std::uint64_t Size() const noexcept { return size_; }

 private:
  Spool& spool_;
  int descriptor_;
  std::uint64_t size_;
};

// Where answers wait for their readers: large answers go to disk once they are made, as nginx spools what
// its upstreams send, so that the memory holds what is being built and read in, not what slow phones are
// still reading. Bounded in bytes on disk; thread-safe (answers are made on the workers).
class Spool {
 public:
  // `directory`: where the unlinked files go; `bound`: bytes all of them may hold at once; `above`: answers
  // larger than this go to disk.
  Spool(std::filesystem::path directory, std::uint64_t bound, std::uint64_t above)
      : directory_(std::move(directory)), bound_(bound), above_(above) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool Takes(std::uint64_t size) const noexcept { return size > above_; }
  // `body` written to a new unlinked file; null when the bound or the disk has no room for it, or the file
  // cannot be written.
  std::shared_ptr<const SpooledBody> Store(std::string_view body);
  std::uint64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
  const std::filesystem::path& Directory() const noexcept { return directory_; }

 private:
  friend class SpooledBody;
  bool Reserve(std::uint64_t size) noexcept;
  void Release(std::uint64_t size) noexcept { used_.fetch_sub(size, std::memory_order_relaxed); }

  const std::filesystem::path directory_;
  const std::uint64_t bound_;
  const std::uint64_t above_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace korvanta
