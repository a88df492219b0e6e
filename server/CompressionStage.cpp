#include "server/CompressionStage.h"

#include <optional>
#include <string>
#include <vector>

#include "common/ClientLeftSignal.h"
#include "common/MemoryAccount.h"
#include "common/Text.h"
#include "server/Compression.h"

namespace korvanta {

namespace {

// The body a produced text (a list's JSON array) is written into. When the answer may be compressed, the
// text goes into the compressor as it is produced once it has passed the compression threshold, so that
// a long list costs about its compressed size; otherwise it is kept whole. What it holds counts against
// the memory budget.
class BodySink final : public JsonSink {
 public:
  BodySink(Encoding encoding, MemoryAccount* memory, CompressedBlocks* remembered)
      : encoding_(encoding), remembered_(remembered), charge_(memory) {}

  void Write(std::string_view piece) override {
    text_size_ += piece.size();
    if (compressor_) {
      compressor_->Write(piece);
      Charge(compressor_->Size() + compressor_state_);
      return;
    }
    // Kept in blocks of about a megabyte while it grows, so that a long text is never copied into ever
    // larger buffers; a block that size is mapped on its own, and goes back to the system as soon as it
    // has been joined into the body.
    if (pieces_.empty() || pieces_.back().size() >= kKeptBlock) {
      pieces_.emplace_back();
      if (size_ >= kKeptBlock) pieces_.back().reserve(kKeptBlock + 128 * 1024);
    }
    pieces_.back() += piece;
    size_ += piece.size();
    if (encoding_ != Encoding::kIdentity && size_ > kCompressionThreshold) {
      compressor_.emplace(encoding_, CompressionThreads(), remembered_);
      for (const std::string& kept : pieces_)
        compressor_->Write(kept);
      pieces_.clear();
      Charge(compressor_->Size() + compressor_state_);
      return;
    }
    Charge(size_);
  }

  // Puts the text, or its compressed form, into the response.
  void Finish(Response& response) {
    if (compressor_) {
      response.Send(compressor_->Finish());
      response.uncompressed_size = text_size_;
      response.headers.emplace_back("Content-Encoding", std::string(EncodingName(encoding_)));
      return;
    }
    if (pieces_.size() == 1) {
      response.Send(std::move(pieces_.front()));
      return;
    }
    std::string text;
    text.reserve(size_);
    for (std::string& kept : pieces_) {
      text += kept;
      kept = std::string();
    }
    response.Send(std::move(text));
  }

 private:
  // What the build holds: its text or compressed text so far, and the compressor's own state. A list
  // whose client has gone stops here.
  void Charge(std::size_t bytes) {
    if (ClientLeftSignal::Requested()) throw WorkCalledOff();
    charge_.Resize(bytes);
  }

  Encoding encoding_;
  CompressedBlocks* remembered_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;       // of the text kept
  std::size_t text_size_ = 0;  // of all the text written
  std::optional<ParallelCompressor> compressor_;
  BuildCharge charge_;
  static constexpr std::size_t kKeptBlock = 1024 * 1024;
  // zlib's deflate state at the highest level (its window and hash tables) on each compressing thread.
  static inline const std::size_t compressor_state_ = 256 * 1024 * CompressionThreads();
};

// Writes the produced body of `response` into it, compressed with `encoding` once it passes the threshold.
void Produce(Response& response, Encoding encoding, MemoryAccount* memory, CompressedBlocks* remembered) {
  BodySink body(encoding, memory, remembered);
  response.TakeProducer().WriteTo(body);
  body.Finish(response);
}

}  // namespace

std::string_view CompressionStage::AnswerEncoding(const Request& request) {
  return EncodingName(ChooseEncoding(request.Header("Accept-Encoding")));
}

void CompressionStage::ProduceUncompressed(Response& response) const {
  Produce(response, Encoding::kIdentity, memory_, nullptr);
}

bool CompressionStage::Handle(Exchange& exchange, const Next& next) const {
  // Nothing to do on the way in; on the way out only after a normal return.
  if (!next()) return false;
  Response& response = exchange.response;
  if (!response.HasBody()) return true;
  const Encoding encoding = ChooseEncoding(exchange.request.Header("Accept-Encoding"));
  if (response.Produced()) {
    // A list's text is compressed as it is produced, once it has passed the threshold.
    Produce(response, encoding, memory_, &remembered_);
    return true;
  }
  if (encoding == Encoding::kIdentity) return true;
  const std::string& body = response.Body();
  if (body.size() <= kCompressionThreshold) return true;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  response.uncompressed_size = body.size();
  response.Send(Compress(body, encoding));
  response.headers.emplace_back("Content-Encoding", std::string(EncodingName(encoding)));
  return true;
}

}  // namespace korvanta
