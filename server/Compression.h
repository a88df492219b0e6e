#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korvanta {

enum class Encoding { kIdentity, kDeflate, kGzip };

// The encoding an Accept-Encoding header asks for: a plain substring test on the lower-cased header,
// deflate winning over gzip; quality values are not read.
Encoding ChooseEncoding(std::string_view accept_encoding);

// Compresses at the highest level, piece by piece, into raw DEFLATE (no zlib header or trailer) or a gzip
// stream, so that a long text never has to be held whole before it is compressed.
class Compressor {
 public:
  explicit Compressor(Encoding encoding);  // kDeflate or kGzip
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor();

  void Write(std::string_view piece);
  // The compressed bytes so far.
  std::size_t Size() const noexcept { return out_.size(); }
  // Ends the stream and hands over the whole compressed text.
  std::string Finish();

 private:
  void Deflate(int flush);
  z_stream stream_{};
  std::string out_;
};

// A compressor fed from the thread that produces the text and working on a thread of its own, so that
// writing a long list and compressing it use two cores. At most a few pieces wait between the two.
class CompressorThread {
 public:
  explicit CompressorThread(std::unique_ptr<Compressor> compressor);
  CompressorThread(const CompressorThread&) = delete;
  CompressorThread& operator=(const CompressorThread&) = delete;
  ~CompressorThread();

  // Waits while the queue is full. Throws what compressing threw.
  void Write(std::string piece);
  // The compressed bytes so far, and the text still waiting for the compressor.
  std::size_t Size() const noexcept { return size_.load(); }
  // Waits for the last piece, ends the stream and hands over the whole compressed text.
  std::string Finish();

 private:
  void Run();

  std::unique_ptr<Compressor> compressor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::exception_ptr error_;
  std::atomic<std::size_t> size_{0};
  std::thread thread_;
};

// The whole of `data`, compressed as Compressor does.
std::string Compress(std::string_view data, Encoding encoding);

}  // namespace korvanta
