#include "server/Compression.h"

#include <new>
#include <stdexcept>

#include "common/Text.h"

namespace korvanta {

Encoding ChooseEncoding(std::string_view accept_encoding) {
  if (ContainsIgnoringAsciiCase(accept_encoding, "deflate")) return Encoding::kDeflate;
  if (ContainsIgnoringAsciiCase(accept_encoding, "gzip")) return Encoding::kGzip;
  return Encoding::kIdentity;
}

Compressor::Compressor(Encoding encoding) {
  // Window bits: -15 for raw DEFLATE, 15 + 16 for a gzip header and trailer.
  const int window_bits = encoding == Encoding::kGzip ? 15 + 16 : -15;
  if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

Compressor::~Compressor() {
  deflateEnd(&stream_);
}

void Compressor::Deflate(int flush) {
  constexpr std::size_t kStep = 64 * 1024;
  do {
    const std::size_t used = out_.size();
    out_.resize(used + kStep);
    stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    stream_.avail_out = static_cast<uInt>(kStep);
    const int status = deflate(&stream_, flush);
    out_.resize(used + kStep - stream_.avail_out);
    if (status == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
  } while (stream_.avail_out == 0 || (flush == Z_FINISH && stream_.avail_in > 0));
}

void Compressor::Write(std::string_view piece) {
  while (!piece.empty()) {
    // zlib counts its input in 32 bits.
    const std::size_t size = std::min<std::size_t>(piece.size(), 1u << 30);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(size);
    Deflate(Z_NO_FLUSH);
    piece.remove_prefix(size);
  }
}

std::string Compressor::Finish() {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  int status;
  do {
    const std::size_t used = out_.size();
    out_.resize(used + 64 * 1024);
    stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    stream_.avail_out = 64 * 1024;
    status = deflate(&stream_, Z_FINISH);
    out_.resize(used + 64 * 1024 - stream_.avail_out);
  } while (status == Z_OK || status == Z_BUF_ERROR);
  if (status != Z_STREAM_END) throw std::runtime_error("compression failed");
  out_.shrink_to_fit();
  return std::move(out_);
}

namespace {
constexpr std::size_t kQueuedPieces = 8;
}  // namespace

CompressorThread::CompressorThread(std::unique_ptr<Compressor> compressor)
    : compressor_(std::move(compressor)), size_(compressor_->Size()), thread_([this] { Run(); }) {}

CompressorThread::~CompressorThread() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CompressorThread::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and nothing left
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();  // room in the queue
    try {
      compressor_->Write(piece);
    } catch (...) {
      lock.lock();
      error_ = std::current_exception();
      queue_.clear();
      changed_.notify_all();
      return;
    }
    size_ = compressor_->Size();
    lock.lock();
  }
}

void CompressorThread::Write(std::string piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return error_ || queue_.size() < kQueuedPieces; });
  if (error_) std::rethrow_exception(error_);
  queue_.push_back(std::move(piece));
  lock.unlock();
  changed_.notify_all();
}

std::string CompressorThread::Finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (error_) std::rethrow_exception(error_);
  return compressor_->Finish();
}

std::string Compress(std::string_view data, Encoding encoding) {
  if (encoding == Encoding::kIdentity) return std::string(data);
  Compressor compressor(encoding);
  compressor.Write(data);
  return compressor.Finish();
}

}  // namespace korvanta
