#include "server/Compression.h"

#include <libdeflate.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "common/Text.h"

namespace korvanta {

namespace {

// Level 9 compresses smaller and faster than zlib's level 9; levels 10 to 12 cost several times the
// CPU for a few percent.
constexpr int kLevel = 9;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const noexcept {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

}  // namespace

Encoding ChooseEncoding(std::string_view accept_encoding) {
  if (ContainsIgnoringAsciiCase(accept_encoding, "deflate")) return Encoding::kDeflate;
  if (ContainsIgnoringAsciiCase(accept_encoding, "gzip")) return Encoding::kGzip;
  return Encoding::kIdentity;
}

std::string Compress(std::string_view data, Encoding encoding) {
  if (encoding == Encoding::kIdentity) return std::string(data);
  // One compressor per thread, made on its first use: a compressor is a few hundred kilobytes of tables
  // that every call initialises anew, so there is nothing to gain from a fresh one per response.
  thread_local Compressor compressor;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(kLevel));
  if (!compressor) throw std::bad_alloc();
  const bool gzip = encoding == Encoding::kGzip;
  const size_t bound = gzip ? libdeflate_gzip_compress_bound(compressor.get(), data.size())
                            : libdeflate_deflate_compress_bound(compressor.get(), data.size());
  // The bound is about the size of the input, while a JSON body shrinks to a tenth or less. The buffer is
  // left unfilled, so only the pages the compressor writes are ever touched; the result is then copied
  // out at its own size.
  const std::unique_ptr<char[]> out(new char[bound]);
  const size_t size =
      gzip ? libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.get(), bound)
           : libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), out.get(), bound);
  if (size == 0) throw std::runtime_error("compression failed");
  return std::string(out.get(), size);
}

}  // namespace korvanta
