#pragma once

#include <rapidjson/reader.h>

namespace korvanta {

// How every JSON text the server reads is parsed (the JSON body stage, the body reader, the upload import):
// iteratively, so that deep nesting stays off the call stack; as well-formed UTF-8 only; with numbers kept
// as the text the client wrote, so that "12.50" reaches a text column as sent.
inline constexpr unsigned kJsonParseFlags = rapidjson::kParseIterativeFlag |
                                            rapidjson::kParseValidateEncodingFlag |
                                            rapidjson::kParseNumbersAsStringsFlag;

}  // namespace korvanta
