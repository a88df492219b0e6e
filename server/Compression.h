#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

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

// The whole of `data`, compressed as Compressor does.
std::string Compress(std::string_view data, Encoding encoding);

}  // namespace korvanta
