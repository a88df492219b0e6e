/*
 * Byte-level text helpers that fold case for A-Z only, repair UTF-8, trim ends and decode percent
 * escapes. The comparisons all go through AsciiLower, so bytes of multi-byte characters must match
 * exactly. The trimming functions return views into the caller's buffer, which has to outlive
 * them, while the copying, repairing and decoding functions return strings of their own.
 */
#include "common/Text.h"

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace korvanta {

char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLowerCopy(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
  return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  // The size test comes first because std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) noexcept {
  // Without this, an empty part in an empty text would count as missing, since std::search then
  // returns begin(), which equals end().
  if (part.empty()) return true;
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return AsciiLower(x) == AsciiLower(y); }) != text.end();
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t ignored = 0;
    const size_t length = DecodeUtf8(text, ignored);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is dropped, so decoding resumes at the very next one: E2 82 41 gives two
      // U+FFFD and then "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

bool IsAsciiWhitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimAsciiWhitespace(std::string_view text) noexcept {
  while (!text.empty() && IsAsciiWhitespace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhitespace(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view TrimSpaceAndControls(std::string_view text) noexcept {
  // The cast keeps bytes from 0x80 up out of the trim; as negative signed chars they would compare
  // below the space and cut accented letters.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  return text;
}

std::string UrlDecode(std::string_view text, bool plus_as_space) {
  auto pct = boost::urls::make_pct_string_view(text);
  // This returns before the plus option applies, so "a+b%" keeps its plus even with
  // `plus_as_space`.
  if (!pct) return std::string(text);
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_as_space;
  boost::urls::decode_view decoded(*pct, options);
  return std::string(decoded.begin(), decoded.end());
}

}  // namespace korvanta
