#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanta {

// How every JSON text the server reads is parsed (the JSON body stage, the body reader, the upload import):
// iteratively, so that deep nesting stays off the call stack; as well-formed UTF-8 only; with numbers kept
// as the text the client wrote, so that "12.50" reaches a text column as sent.
inline constexpr unsigned kJsonParseFlags = rapidjson::kParseIterativeFlag |
                                            rapidjson::kParseValidateEncodingFlag |
                                            rapidjson::kParseNumbersAsStringsFlag;

// The NUL bytes a text parsed in place must have after its end (its terminator included): rapidjson's UTF-8
// check takes every byte a multi-byte character's first byte announces, even past the terminator when the
// text ends inside such a character (a 4-byte character cut after its first byte reads two bytes beyond).
inline constexpr std::size_t kInPlacePadding = 3;

// `text` with each escape of a lone UTF-16 surrogate (a high half not followed by a low one, a low half on
// its own) replaced by \uFFFD, the replacement character, as a phone that cut an emoji in half writes one:
// the parser would refuse the one and store the other as bytes no database text can hold. Returns `text`
// itself when it has none; otherwise the replaced text, held in `storage`.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& storage);

}  // namespace korvanta
