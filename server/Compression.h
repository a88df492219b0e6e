#pragma once

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/CompressedBlocks.h"

namespace korvanta {

enum class Encoding { kIdentity, kDeflate, kGzip };

// The encoding an Accept-Encoding header asks for: a plain substring test on the lower-cased header,
// deflate winning over gzip; quality values are not read.
Encoding ChooseEncoding(std::string_view accept_encoding);

// "deflate" or "gzip", as Content-Encoding names them; empty for kIdentity.
constexpr std::string_view EncodingName(Encoding encoding) {
  return encoding == Encoding::kDeflate ? "deflate" : encoding == Encoding::kGzip ? "gzip" : "";
}

// Compresses a long text on several threads at once, the way pigz does: the text is cut into blocks, each
// block is compressed at the highest level with the 32 KiB of text before it as its dictionary, and the
// compressed blocks are joined in order into one raw DEFLATE or gzip stream. Every block but the last ends
// with a sync flush, on a byte boundary, so the pieces join as they are. A text that fits in one block is
// compressed on the calling thread and comes out byte for byte as Compress gives it; the threads start
// with the second block. At most a few blocks wait between the writer and the threads.
class ParallelCompressor {
 public:
  // kDeflate or kGzip. With `remembered`, a block made of the same input as one compressed lately takes
  // that one's bytes, and every block compressed is offered to it.
  ParallelCompressor(Encoding encoding, unsigned threads, CompressedBlocks* remembered = nullptr);
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;
  ~ParallelCompressor();

  // Waits while too many blocks are waiting. Throws what compressing threw.
  void Write(std::string_view piece);
  // The compressed bytes so far, and the text still waiting to be compressed.
  std::size_t Size() const;
  // Ends the stream and hands over the whole compressed text.
  std::string Finish();

  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kDictionary = 32 * 1024;

 private:
  struct Block;
  void Submit(bool last);
  void Collect();  // joins the finished blocks at the front; called with mutex_ held
  // Until a compressing thread has finished a block (or a moment has passed); called with mutex_ held.
  void WaitForBlocks(std::unique_lock<std::mutex>& lock);
  void Work();

  Encoding encoding_;
  unsigned thread_count_;
  CompressedBlocks* remembered_;
  std::string text_;    // the block being filled
  std::string before_;  // the last kDictionary bytes of the text before it
  std::string out_;     // the compressed blocks joined so far
  unsigned long crc_ = 0;
  unsigned long length_ = 0;  // of the text, modulo 2^32 as the gzip trailer counts it
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> blocks_;  // submitted and not yet joined, in order
  std::size_t next_ = 0;                       // the first block of blocks_ no thread has taken
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The whole of `data`, compressed as ParallelCompressor does.
std::string Compress(std::string_view data, Encoding encoding);

// The threads a ParallelCompressor is given: the machine's cores, at most 4.
unsigned CompressionThreads();

}  // namespace korvanta
