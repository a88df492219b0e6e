#include "server/BodyReader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/Error.h"
#include "common/Formats.h"
#include "common/JsonReading.h"
#include "common/Text.h"
#include "server/Http.h"

namespace korvanta {

namespace {

// Keeps the members of the body object, as views into the text being decoded in place; values nested
// deeper only move the depth. A root that is no object keeps none.
class MemberCollector : public JsonHandler<MemberCollector> {
 public:
  explicit MemberCollector(std::vector<JsonBody::Member>& members) : members_(members) {}

  bool Scalar(JsonKind kind, std::string_view text) {
    if (depth_ == 0) root_is_object_ = false;  // a bare value
    if (depth_ != 1 || !root_is_object_) return true;
    JsonBody::Member& member = members_.back();
    member.kind = kind;
    // In place, the text lies in the caller's writable buffer.
    member.data = const_cast<char*>(text.data());
    member.size = text.size();
    return true;
  }

  bool Name(std::string_view name) {
    if (depth_ == 1 && root_is_object_) members_.push_back({name, JsonKind::Null});
    return true;
  }

  bool Open(JsonKind kind) {
    if (depth_ == 0) root_is_object_ = kind == JsonKind::Object;
    if (++depth_ == 2 && root_is_object_) members_.back().kind = kind;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

 private:
  std::vector<JsonBody::Member>& members_;
  size_t depth_ = 0;  // 1 inside the body object
  bool root_is_object_ = true;
};

// The member called `name`, or nullptr when there is none; one holding an object or an array, which reads
// as neither a number nor a text, throws.
const JsonBody::Member* ReadableMember(const JsonBody& body, std::string_view name) {
  const JsonBody::Member* member = body.Find(name);
  if (member != nullptr && (member->kind == JsonKind::Object || member->kind == JsonKind::Array)) {
    throw ConvertError("Member '" + std::string(member->name) + "' holds " + KindWord(member->kind) +
                       ", not a number or text");
  }
  return member;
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

JsonBody& JsonBody::Read(Request& request, Reading reading) {
  if (request.HasJson()) return request.Json();
  auto body = std::make_unique<JsonBody>();
  // A text that cannot be an object is told so, whatever else the parser would find wrong with it.
  const std::string_view trimmed = TrimSpaceAndControls(request.body);
  if (trimmed.empty()) {
    body->error_ = "The request body is empty; a JSON object was expected";
  } else if (trimmed.front() != '{') {
    body->error_ = "The request body is not a JSON object";
  }
  if (reading == Reading::kInPlace) {
    body->Parse(request.body);
  } else if (!body->error_) {
    body->owned_ = std::make_unique<std::string>(trimmed);
    body->Parse(*body->owned_);
  }
  if (body->error_) body->members_.clear();
  JsonBody& read = *body;
  request.SetJson(std::move(body));
  return read;
}

void JsonBody::Parse(std::string& text) {
  std::string replaced;
  const std::string_view json = ReplaceLoneSurrogates(text, replaced);
  char* data = text.data();
  if (json.data() != text.data() || NeedsInPlacePadding(json)) {
    copy_ = PaddedCopy(json);
    data = copy_.get();
  }
  rapidjson::InsituStringStream stream(data);
  MemberCollector collector(members_);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<kJsonParseFlags | rapidjson::kParseInsituFlag>(stream, collector);
  is_json_ = !result.IsError();
  if (error_) return;
  if (result.IsError()) {
    error_ = std::string("The request body is not valid JSON: ") +
             rapidjson::GetParseError_En(result.Code()) + " (at character " +
             std::to_string(result.Offset()) + ")";
  } else if (stream.Tell() != json.size()) {
    // The reader stops at a NUL character; anything after one is not part of a JSON text.
    error_ = "The request body is not valid JSON: a NUL character follows the object (at character " +
             std::to_string(stream.Tell()) + ")";
  }
}

JsonBody& JsonBody::Of(const Request& request) {
  JsonBody& body = request.Json();
  body.ThrowIfNotAnObject();
  return body;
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
    const Member* member = ReadableMember(*this, name);
    if (member == nullptr) return 0;
    switch (member->kind) {
      case Kind::Number:
        return TruncateToInt32(NumberValue(*member));
      case Kind::String:
        return ParseInteger(member->Text());
      case Kind::True:
        return 1;
      default:  // false, null
        return 0;
    }
  });
}

std::string JsonBody::AsText(std::string_view name) const {
  return ReadingMember(name, [&]() -> std::string {
    const Member* member = ReadableMember(*this, name);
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
      default:  // null
        return {};
    }
  });
}

UploadText JsonBody::AsUpload(std::string_view name) {
  const Member* member = Find(name);
  if (member != nullptr && member->kind == Kind::String) return UploadText(member->data, member->size);
  return UploadText(AsText(name));
}

}  // namespace korvanta
