#include "server/Compression.h"

#include <libdeflate.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <memory>
#include <new>
#include <stdexcept>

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
  const std::string header =
      boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(std::string(accept_encoding)));
  if (header.find("deflate") != std::string::npos) return Encoding::kDeflate;
  if (header.find("gzip") != std::string::npos) return Encoding::kGzip;
  return Encoding::kIdentity;
}

std::string Compress(std::string_view data, Encoding encoding) {
  if (encoding == Encoding::kIdentity) return std::string(data);
  Compressor compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) throw std::bad_alloc();
  const bool gzip = encoding == Encoding::kGzip;
  const size_t bound = gzip ? libdeflate_gzip_compress_bound(compressor.get(), data.size())
                            : libdeflate_deflate_compress_bound(compressor.get(), data.size());
  std::string out(bound, '\0');
  const size_t size =
      gzip ? libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), bound)
           : libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), out.data(), bound);
  if (size == 0) throw std::runtime_error("compression failed");
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

}  // namespace korvanta
