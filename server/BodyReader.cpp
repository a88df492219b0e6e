#include "server/BodyReader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/Error.h"
#include "common/Formats.h"
#include "common/JsonReading.h"
#include "common/Text.h"
#include "server/Http.h"

namespace korvanta {

namespace {

// Keeps the members of the body object, as views into the text being decoded in place; values nested
// deeper only move the depth. Notes whether the root is an object at all.
class MemberCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberCollector> {
 public:
  using Kind = JsonBody::Kind;

  explicit MemberCollector(std::vector<JsonBody::Member>& members) : members_(members) {}

  bool RootIsObject() const noexcept { return root_is_object_; }

  bool Null() { return Scalar(Kind::Null, nullptr, 0); }
  bool Bool(bool value) { return Scalar(value ? Kind::True : Kind::False, nullptr, 0); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::Number, text, length);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::String, text, length);
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1 && root_is_object_) members_.push_back({std::string_view(text, length), Kind::Null});
    return true;
  }

  bool StartObject() { return Open(Kind::Object); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  bool Scalar(Kind kind, const char* text, size_t length) {
    if (depth_ == 0) root_is_object_ = false;  // a bare value
    if (depth_ != 1 || !root_is_object_) return true;
    JsonBody::Member& member = members_.back();
    member.kind = kind;
    // In place, the text lies in the caller's writable buffer.
    member.data = const_cast<char*>(text);
    member.size = text != nullptr ? length : 0;
    return true;
  }

  bool Open(Kind kind) {
    if (depth_ == 0) root_is_object_ = kind == Kind::Object;
    if (++depth_ == 2 && root_is_object_) members_.back().kind = kind;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  std::vector<JsonBody::Member>& members_;
  size_t depth_ = 0;  // 1 inside the body object
  bool root_is_object_ = true;
};

const char* KindWord(JsonBody::Kind kind) {
  return kind == JsonBody::Kind::Object ? "an object" : "an array";
}

// The value of a JSON number as written. A number too small for a double is 0; the parser already refuses
// most numbers too large for one, and the rest are errors here.
double NumberValue(const JsonBody::Member& member) {
  const char* begin = member.data;
  const char* end = begin + member.size;
  double value = 0;
  std::from_chars_result result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    long double wide = 0;  // its wider range tells a tiny number from a huge one
    result = std::from_chars(begin, end, wide);
    value = static_cast<double>(wide);
  }
  if (result.ec != std::errc{} || result.ptr != end || !std::isfinite(value)) {
    throw ConvertError("Member '" + std::string(member.name) + "' holds the number " +
                       std::string(member.Text()) + ", which is out of range");
  }
  return value;
}

}  // namespace

JsonBody JsonBody::ParseInPlace(std::string& text) {
  JsonBody body;
  std::string replaced;
  const std::string_view json = ReplaceLoneSurrogates(text, replaced);
  char* data = text.data();
  if (json.data() != text.data() || NeedsInPlacePadding(json)) {
    body.copy_ = std::make_unique<char[]>(json.size() + kInPlacePadding);
    std::memcpy(body.copy_.get(), json.data(), json.size());
    std::memset(body.copy_.get() + json.size(), 0, kInPlacePadding);
    data = body.copy_.get();
  }
  rapidjson::InsituStringStream stream(data);
  MemberCollector collector(body.members_);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<kJsonParseFlags | rapidjson::kParseInsituFlag>(stream, collector);
  body.is_json_ = !result.IsError();
  if (result.IsError()) {
    body.error_ = std::string("The request body is not valid JSON: ") +
                  rapidjson::GetParseError_En(result.Code()) + " (at character " +
                  std::to_string(result.Offset()) + ")";
  } else if (!collector.RootIsObject()) {
    body.error_ = "The request body is not a JSON object";
  } else if (stream.Tell() != json.size()) {
    // The reader stops at a NUL character; anything after one is not part of a JSON text.
    body.error_ = "The request body is not valid JSON: a NUL character follows the object (at character " +
                  std::to_string(stream.Tell()) + ")";
  }
  if (body.error_) body.members_.clear();
  return body;
}

JsonBody JsonBody::Parse(std::string_view text) {
  const std::string_view trimmed = TrimSpaceAndControls(text);
  if (trimmed.empty()) throw JsonError("The request body is empty; a JSON object was expected");
  if (trimmed.front() != '{') throw JsonError("The request body is not a JSON object");
  auto copy = std::make_unique<std::string>(trimmed);
  JsonBody body = ParseInPlace(*copy);
  body.ThrowIfNotAnObject();
  body.owned_ = std::move(copy);  // the text the members refer into
  return body;
}

void JsonBody::Prepare(Request& request) {
  if (request.HasJson()) return;
  auto body = std::make_unique<JsonBody>();
  const std::string_view trimmed = TrimSpaceAndControls(request.body);
  if (trimmed.empty()) {
    body->error_ = "The request body is empty; a JSON object was expected";
  } else if (trimmed.front() != '{') {
    body->error_ = "The request body is not a JSON object";
  } else {
    auto copy = std::make_unique<std::string>(trimmed);
    *body = ParseInPlace(*copy);
    body->owned_ = std::move(copy);  // the text the members refer into
  }
  request.SetJson(std::move(body));
}

JsonBody& JsonBody::Of(const Request& request) {
  JsonBody& body = request.Json();
  body.ThrowIfNotAnObject();
  return body;
}

JsonBody& Request::Json() const {
  if (json_ == nullptr) throw std::logic_error("the request body was not read before its handler ran");
  return *json_;
}

void Request::SetJson(std::unique_ptr<JsonBody> json) {
  json_ = std::move(json);
}

void JsonBody::ThrowIfNotAnObject() const {
  if (error_) throw JsonError(*error_);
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
        return ParseInteger(member->Text());
      case Kind::True:
        return 1;
      case Kind::False:
      case Kind::Null:
        return 0;
      case Kind::Object:
      case Kind::Array:
        break;
    }
    throw ConvertError("Member '" + std::string(member->name) + "' holds " + KindWord(member->kind) +
                       ", not a number or text");
  });
}

std::string JsonBody::AsText(std::string_view name) const {
  return ReadingMember(name, [&]() -> std::string {
    const Member* member = Find(name);
    if (member == nullptr) return {};
    switch (member->kind) {
      case Kind::String:
        return std::string(member->Text());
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
    throw ConvertError("Member '" + std::string(member->name) + "' holds " + KindWord(member->kind) +
                       ", not a number or text");
  });
}

UploadText JsonBody::AsUpload(std::string_view name) {
  const Member* member = Find(name);
  if (member != nullptr && member->kind == Kind::String) return UploadText(member->data, member->size);
  return UploadText(AsText(name));
}

}  // namespace korvanta
