#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/MemoryAccount.h"

namespace korvanta {

// The compressed blocks of the lists built lately, found again by what each was made of: its text, the text
// before it that DEFLATE looks back into, and whether it ends the stream. A farm's phones ask for the same
// large lists within minutes, and a list built again holds the same text unless its rows changed: its
// statement runs and its text is written anew, but each block whose text is unchanged takes its compressed
// bytes from here instead of being compressed again at the highest level. The same input always gives the
// same bytes, so the answers are byte for byte those a fresh compression gives. What is kept counts against
// the memory account and is bounded; the blocks used longest ago go first. Thread-safe.
class CompressedBlocks {
 public:
  // What a block was made of: a SHA-256 digest of its text, the text before it and whether it is last.
  using Key = std::array<unsigned char, 32>;
  static Key KeyOf(std::string_view dictionary, std::string_view text, bool last);

  struct Block {
    std::string out;  // the raw DEFLATE bytes
    uLong crc = 0;    // CRC-32 of the text
  };

  // Keeps at most `max_bytes` of compressed bytes, charged to `memory` (none: uncounted) while kept.
  CompressedBlocks(std::size_t max_bytes, MemoryAccount* memory) noexcept
      : max_bytes_(max_bytes), memory_(memory), charge_(memory, 0) {}
  CompressedBlocks(const CompressedBlocks&) = delete;
  CompressedBlocks& operator=(const CompressedBlocks&) = delete;

  // The block made of what `key` names, if it is kept.
  std::shared_ptr<const Block> Find(const Key& key);
  // Keeps a block just compressed, unless it is larger than a tenth of the bound or the memory budget has
  // no room for it.
  void Keep(const Key& key, std::shared_ptr<const Block> block);

  std::size_t Bytes() const;

  // The bytes kept by default: the compressed blocks of a few large lists (100,000 goods take about 4 MiB).
  static constexpr std::size_t kDefaultBytes = 32 * 1024 * 1024;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Order = std::list<Key>;  // most recently used first
  struct Kept {
    std::shared_ptr<const Block> block;
    Order::iterator place;
  };

  const std::size_t max_bytes_;
  MemoryAccount* memory_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Kept, KeyHash> kept_;
  Order order_;
  std::size_t bytes_ = 0;
  MemoryCharge charge_;
};

}  // namespace korvanta
