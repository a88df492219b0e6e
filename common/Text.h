#pragma once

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

// `text` with every byte that does not belong to a well-formed UTF-8 sequence (a stray continuation byte, a
// cut sequence, an overlong form, a surrogate, beyond U+10FFFF) replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// `text` without the bytes up to and including the space (every ASCII control character and the space) at
// either end, as uploads and request bodies are trimmed before they are read.
std::string_view TrimSpaceAndControls(std::string_view text) noexcept;

}  // namespace korvanta
