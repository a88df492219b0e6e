#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta {

// Letter case folded for the ASCII letters A-Z only, as HTTP names, JSON member names and column names are
// compared and lower-cased; no locale is consulted, so these cost no more than a plain comparison.
char AsciiLower(char c) noexcept;
std::string AsciiLowerCopy(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept;
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) noexcept;

// Space, tab, line feed, vertical tab, form feed and carriage return: the blanks around a header value, a
// number or a date text.
bool IsAsciiWhitespace(char c) noexcept;
std::string_view TrimAsciiWhitespace(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence at the start of `text` (1 for an ASCII byte), with the
// character it encodes in `code_point`; 0 when there is none: a stray continuation byte, a cut sequence,
// an overlong form, a surrogate, or beyond U+10FFFF. Inline: the JSON writer calls it per character.
inline std::size_t DecodeUtf8(std::string_view text, std::uint32_t& code_point) noexcept {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    return 0;
  return length;
}

// `text` with every byte that does not belong to a well-formed UTF-8 sequence (a stray continuation byte, a
// cut sequence, an overlong form, a surrogate, beyond U+10FFFF) replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// `text` without the bytes up to and including the space (every ASCII control character and the space) at
// either end, as uploads and request bodies are trimmed before they are read.
std::string_view TrimSpaceAndControls(std::string_view text) noexcept;

// Percent-decodes `text` (a path piece or, with `plus_as_space`, a query parameter); a text with a malformed
// escape is returned as written.
std::string UrlDecode(std::string_view text, bool plus_as_space = false);

}  // namespace korvanta
