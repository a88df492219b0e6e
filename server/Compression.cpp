#include "server/Compression.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/Text.h"
#include "common/WorkWaiter.h"

namespace korvanta {

Encoding ChooseEncoding(std::string_view accept_encoding) {
  if (ContainsIgnoringAsciiCase(accept_encoding, "deflate")) return Encoding::kDeflate;
  if (ContainsIgnoringAsciiCase(accept_encoding, "gzip")) return Encoding::kGzip;
  return Encoding::kIdentity;
}

unsigned CompressionThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

namespace {

// The gzip header zlib writes at the highest level on Unix: no name, no time, XFL 2, OS 3.
constexpr char kGzipHeader[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03";
constexpr std::size_t kGzipHeaderSize = sizeof kGzipHeader - 1;

// A raw DEFLATE stream at the highest level, for one block after another.
class RawDeflate {
 public:
  RawDeflate() {
    if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;
  ~RawDeflate() { deflateEnd(&stream_); }

  // Compresses `text` (at most a block) with `dictionary` as the text before it, ending with a sync flush,
  // or ending the stream when it is the last block.
  void Compress(std::string_view text, std::string_view dictionary, bool last, std::string& out) {
    deflateReset(&stream_);
    if (!dictionary.empty())
      deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size()));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    int status;
    do {
      constexpr std::size_t kStep = 64 * 1024;
      const std::size_t used = out.size();
      out.resize(used + kStep);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(kStep);
      status = deflate(&stream_, flush);
      out.resize(used + kStep - stream_.avail_out);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
      // More to come while the output space ran out; Z_FINISH goes on until the stream has ended.
    } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
  }

 private:
  z_stream stream_{};
};

}  // namespace

struct ParallelCompressor::Block {
  std::string text;
  std::string dictionary;  // the text before it, as far back as DEFLATE looks
  bool last = false;
  std::string out;
  uLong crc = 0;  // of text
  bool done = false;
  std::exception_ptr error;

  // Takes the bytes of a block made of the same input from `remembered`, if it has one; else compresses it
  // and has `remembered` keep it.
  void Compress(RawDeflate& deflate, CompressedBlocks* remembered) {
    std::optional<CompressedBlocks::Key> key;
    if (remembered != nullptr) {
      key = CompressedBlocks::KeyOf(dictionary, text, last);
      if (const std::shared_ptr<const CompressedBlocks::Block> known = remembered->Find(*key)) {
        out = known->out;
        crc = known->crc;
        return;
      }
    }
    deflate.Compress(text, dictionary, last, out);
    crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    if (key)
      remembered->Keep(*key,
                       std::make_shared<const CompressedBlocks::Block>(CompressedBlocks::Block{out, crc}));
  }
};

ParallelCompressor::ParallelCompressor(Encoding encoding, unsigned threads, CompressedBlocks* remembered)
    : encoding_(encoding), thread_count_(std::max(threads, 1u)), remembered_(remembered) {
  if (encoding_ == Encoding::kGzip) out_.assign(kGzipHeader, kGzipHeaderSize);
}

ParallelCompressor::~ParallelCompressor() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_)
    thread.join();
}

void ParallelCompressor::Write(std::string_view piece) {
  length_ += piece.size();
  while (!piece.empty()) {
    // A full block is handed on only once more text follows it: the last block ends the stream.
    if (text_.size() == kBlock) Submit(false);
    // After the first block every block is filled whole; the first grows as the text comes, so that a
    // short answer takes no more than it needs.
    if (!before_.empty() && text_.capacity() < kBlock) text_.reserve(kBlock);
    const std::size_t room = std::min(piece.size(), kBlock - text_.size());
    text_.append(piece.substr(0, room));
    piece.remove_prefix(room);
  }
}

std::size_t ParallelCompressor::Size() const {
  std::lock_guard lock(mutex_);
  return out_.size() + blocks_.size() * kBlock + text_.size();
}

void ParallelCompressor::Submit(bool last) {
  auto block = std::make_unique<Block>();
  block->text = std::move(text_);
  block->dictionary = std::move(before_);
  block->last = last;
  text_ = std::string();
  const std::size_t tail = std::min(block->text.size(), kDictionary);
  before_.assign(block->text, block->text.size() - tail, tail);

  if (last && threads_.empty()) {
    // The whole text in one block: compressed here, no thread needed. The compressor's state (a few
    // hundred KB of tables) is kept for the thread's next answer.
    thread_local RawDeflate deflate;
    block->Compress(deflate, remembered_);
    std::lock_guard lock(mutex_);
    out_ += block->out;
    crc_ = block->crc;
    return;
  }
  if (threads_.empty()) {
    for (unsigned i = 0; i < thread_count_; ++i)
      threads_.emplace_back([this] { Work(); });
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    Collect();
    if (blocks_.size() < 2 * thread_count_) break;
    WaitForBlocks(lock);
  }
  blocks_.push_back(std::move(block));
  lock.unlock();
  changed_.notify_all();
}

void ParallelCompressor::WaitForBlocks(std::unique_lock<std::mutex>& lock) {
  if (!WorkWaiter::Suspends()) return changed_.wait(lock);
  // Work on the event loop (a list that grew since it was small) gives the loop back meanwhile.
  constexpr auto kLookAgain = std::chrono::milliseconds(1);
  lock.unlock();
  WorkWaiter::Pause(kLookAgain);
  lock.lock();
}

void ParallelCompressor::Collect() {
  while (!blocks_.empty() && blocks_.front()->done) {
    Block& block = *blocks_.front();
    if (block.error) std::rethrow_exception(block.error);
    out_ += block.out;
    crc_ = crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.text.size()));
    blocks_.pop_front();
    --next_;
  }
}

void ParallelCompressor::Work() {
  std::unique_ptr<RawDeflate> deflate;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || next_ < blocks_.size(); });
    if (closing_) return;
    Block& block = *blocks_[next_++];
    lock.unlock();
    try {
      if (!deflate) deflate = std::make_unique<RawDeflate>();
      block.Compress(*deflate, remembered_);
    } catch (...) {
      block.error = std::current_exception();
    }
    lock.lock();
    block.done = true;
    changed_.notify_all();
  }
}

std::string ParallelCompressor::Finish() {
  Submit(true);
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      Collect();
      if (blocks_.empty()) break;
      WaitForBlocks(lock);
    }
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
  if (encoding_ == Encoding::kGzip) {
    // The trailer: the text's CRC-32 and its length modulo 2^32, little-endian.
    for (const unsigned long value : {crc_, length_})
      for (int shift = 0; shift < 32; shift += 8)
        out_ += static_cast<char>((value >> shift) & 0xff);
  }
  out_.shrink_to_fit();
  return std::move(out_);
}

std::string Compress(std::string_view data, Encoding encoding) {
  if (encoding == Encoding::kIdentity) return std::string(data);
  ParallelCompressor compressor(encoding, CompressionThreads());
  compressor.Write(data);
  return compressor.Finish();
}

}  // namespace korvanta
