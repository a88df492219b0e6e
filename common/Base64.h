#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

// Standard Base64 (RFC 4648 alphabet, "=" fill characters, no line breaks), as byte-string columns are
// exported.
std::string Base64Encode(std::string_view bytes);

// The bytes of a standard Base64 text; nullopt when its length is not a multiple of four, when it holds a
// character outside the alphabet (blanks and line breaks included) or when "=" stands anywhere but in the
// last one or two places.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace korvanta
