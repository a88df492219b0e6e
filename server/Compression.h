#pragma once

#include <string>
#include <string_view>

namespace korvanta {

enum class Encoding { kIdentity, kDeflate, kGzip };

// The encoding an Accept-Encoding header asks for: a plain substring test on the lower-cased header,
// deflate winning over gzip; quality values are not read.
Encoding ChooseEncoding(std::string_view accept_encoding);

// Compresses at the highest level: raw DEFLATE (no zlib header or trailer) or a gzip stream.
std::string Compress(std::string_view data, Encoding encoding);

}  // namespace korvanta
