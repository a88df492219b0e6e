#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korvanta {

// How every JSON text the server reads is parsed (the JSON body stage, the body reader, the upload import):
// iteratively, so that deep nesting stays off the call stack; as well-formed UTF-8 only; with numbers kept
// as the text the client wrote, so that "12.50" reaches a text column as sent.
inline constexpr unsigned kJsonParseFlags = rapidjson::kParseIterativeFlag |
                                            rapidjson::kParseValidateEncodingFlag |
                                            rapidjson::kParseNumbersAsStringsFlag;

// The NUL bytes a text parsed in place must have after its end (its terminator included) when it ends inside
// a multi-byte UTF-8 character: rapidjson's UTF-8 check takes every byte such a character's first byte
// announces, past the terminator too (a 4-byte character cut after its first byte reads two bytes beyond).
inline constexpr std::size_t kInPlacePadding = 3;

// True when `text` ends so that its parse in place could read past the terminator: its last byte starts a
// character of 3 or 4 bytes, or its last but one a character of 4. Such a text is parsed from a copy with
// kInPlacePadding NULs after it (only malformed texts end so: the others are parsed where they are).
inline bool NeedsInPlacePadding(std::string_view text) {
  const auto byte = [&](std::size_t from_end) {
    return text.size() >= from_end ? static_cast<unsigned char>(text[text.size() - from_end]) : 0;
  };
  return (byte(1) >= 0xE0 && byte(1) <= 0xF4) || (byte(2) >= 0xF0 && byte(2) <= 0xF4);
}

// A copy of `text` followed by kInPlacePadding NULs, to be parsed in place.
std::unique_ptr<char[]> PaddedCopy(std::string_view text);

// `text` with each escape of a lone UTF-16 surrogate (a high half not followed by a low one, a low half on
// its own) replaced by \uFFFD, the replacement character, as a phone that cut an emoji in half writes one:
// the parser would refuse the one and store the other as bytes no database text can hold. Returns `text`
// itself when it has none; otherwise the replaced text, held in `storage`.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& storage);

// The kinds of JSON value the readers tell apart; a boolean's kind is its value.
enum class JsonKind { String, Number, True, False, Null, Object, Array };

// The kind as messages name it: "a string", "a boolean", "an object", ...
const char* KindWord(JsonKind kind);

// The events of rapidjson's reader (parsing with kJsonParseFlags) as the server's readers take them. The
// handler `Derived` has
//   bool Scalar(JsonKind kind, std::string_view text);  // a value other than an object or array; its text
//                                                       // is a string decoded or a number as written, and
//                                                       // empty for null and the booleans
//   bool Open(JsonKind kind);                           // an object or an array begins
//   bool Close();                                       // the innermost object or array ends
//   bool Name(std::string_view name);                   // the name of an object's member
template <typename Derived>
class JsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
 public:
  bool Null() { return Self().Scalar(JsonKind::Null, {}); }
  bool Bool(bool value) { return Self().Scalar(value ? JsonKind::True : JsonKind::False, {}); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Self().Scalar(JsonKind::Number, std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Self().Scalar(JsonKind::String, std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return Self().Name(std::string_view(text, length));
  }
  bool StartObject() { return Self().Open(JsonKind::Object); }
  bool StartArray() { return Self().Open(JsonKind::Array); }
  bool EndObject(rapidjson::SizeType) { return Self().Close(); }
  bool EndArray(rapidjson::SizeType) { return Self().Close(); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace korvanta
