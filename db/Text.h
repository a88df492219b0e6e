#pragma once

#include <string_view>

namespace korvanta {

// Letter case ignored for ASCII letters only, as HTTP names, JSON member names and column names are
// compared; no locale is consulted, so these cost no more than a plain comparison.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept;

// `text` without the blanks (space, tab, CR, LF, VT, FF) at either end.
std::string_view TrimBlanks(std::string_view text) noexcept;

// `text` without the characters up to and including the blank (controls too) at either end, as uploads
// and request bodies are trimmed before they are read.
std::string_view TrimControls(std::string_view text) noexcept;

}  // namespace korvanta
