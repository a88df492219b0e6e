#include "server/BodyReader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/Error.h"
#include "common/Formats.h"
#include "common/JsonReading.h"
#include "common/Text.h"

namespace korvanta {

namespace {

// Keeps the members of the body object; values nested deeper only move the depth.
class MemberCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberCollector> {
 public:
  using Kind = JsonBody::Kind;

  explicit MemberCollector(std::vector<JsonBody::Member>& members) : members_(members) {}

  bool Null() { return Scalar(Kind::Null, nullptr, 0); }
  bool Bool(bool value) { return Scalar(value ? Kind::True : Kind::False, nullptr, 0); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::Number, text, length);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::String, text, length);
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1) members_.push_back({std::string(text, length), Kind::Null, {}});
    return true;
  }

  bool StartObject() { return Open(Kind::Object); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  bool Scalar(Kind kind, const char* text, size_t length) {
    if (depth_ != 1) return true;
    JsonBody::Member& member = members_.back();
    member.kind = kind;
    if (text != nullptr) member.text.assign(text, length);
    return true;
  }

  bool Open(Kind kind) {
    if (++depth_ == 2) members_.back().kind = kind;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  std::vector<JsonBody::Member>& members_;
  size_t depth_ = 0;  // 1 inside the body object
};

const char* KindWord(JsonBody::Kind kind) {
  return kind == JsonBody::Kind::Object ? "an object" : "an array";
}

// The value of a JSON number as written. A number too small for a double is 0; the parser already refuses
// most numbers too large for one, and the rest are errors here.
double NumberValue(const JsonBody::Member& member) {
  const char* begin = member.text.data();
  const char* end = begin + member.text.size();
  double value = 0;
  std::from_chars_result result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    long double wide = 0;  // its wider range tells a tiny number from a huge one
    result = std::from_chars(begin, end, wide);
    value = static_cast<double>(wide);
  }
  if (result.ec != std::errc{} || result.ptr != end || !std::isfinite(value)) {
    throw ConvertError("Member '" + member.name + "' holds the number " + member.text +
                       ", which is out of range");
  }
  return value;
}

}  // namespace

JsonBody JsonBody::Parse(std::string_view text) {
  const std::string_view trimmed = TrimSpaceAndControls(text);
  if (trimmed.empty()) throw JsonError("The request body is empty; a JSON object was expected");
  if (trimmed.front() != '{') throw JsonError("The request body is not a JSON object");

  std::string replaced;
  const std::string_view json = ReplaceLoneSurrogates(trimmed, replaced);
  JsonBody body;
  rapidjson::MemoryStream stream(json.data(), json.size());
  MemberCollector collector(body.members_);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kJsonParseFlags>(stream, collector);
  if (result.IsError()) {
    throw JsonError(std::string("The request body is not valid JSON: ") +
                    rapidjson::GetParseError_En(result.Code()) + " (at character " +
                    std::to_string(result.Offset()) + ")");
  }
  // The reader stops at a NUL character; anything after one is not part of a JSON text.
  if (stream.Tell() != json.size()) {
    throw JsonError("The request body is not valid JSON: a NUL character follows the object (at character " +
                    std::to_string(stream.Tell()) + ")");
  }
  return body;
}

const JsonBody::Member* JsonBody::Find(std::string_view name) const {
  const auto found = std::find_if(members_.begin(), members_.end(), [name](const Member& member) {
    return EqualsIgnoringAsciiCase(member.name, name);
  });
  return found == members_.end() ? nullptr : &*found;
}

int32_t JsonBody::AsInteger(std::string_view name) const {
  return ReadingMember(name, [&]() -> int32_t {
    const Member* member = Find(name);
    if (member == nullptr) return 0;
    switch (member->kind) {
      case Kind::Number:
        return TruncateToInt32(NumberValue(*member));
      case Kind::String:
        return ParseInteger(member->text);
      case Kind::True:
        return 1;
      case Kind::False:
      case Kind::Null:
        return 0;
      case Kind::Object:
      case Kind::Array:
        break;
    }
    throw ConvertError("Member '" + member->name + "' holds " + KindWord(member->kind) +
                       ", not a number or text");
  });
}

std::string JsonBody::AsText(std::string_view name) const {
  return ReadingMember(name, [&]() -> std::string {
    const Member* member = Find(name);
    if (member == nullptr) return {};
    switch (member->kind) {
      case Kind::String:
        return member->text;
      case Kind::Number:
        return FormatGeneral(NumberValue(*member), '.');
      case Kind::True:
        return "true";
      case Kind::False:
        return "false";
      case Kind::Null:
        return {};
      case Kind::Object:
      case Kind::Array:
        break;
    }
    throw ConvertError("Member '" + member->name + "' holds " + KindWord(member->kind) +
                       ", not a number or text");
  });
}

}  // namespace korvanta
