#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonReading.h"
#include "common/UploadText.h"

namespace korvanta {

class Request;

// The JSON object of a POST body, as handlers read their arguments from it. Only the object's own
// members are kept; nested objects and arrays are remembered by kind alone, since no argument may be one.
// The text is decoded in place: members are views into it, and an upload member is handed on without a
// copy (a photo runs to megabytes).
class JsonBody {
 public:
  using Kind = JsonKind;
  struct Member {
    std::string_view name;  // as written
    Kind kind;
    char* data = nullptr;  // decoded string, or the number as written
    std::size_t size = 0;
    std::string_view Text() const noexcept { return {data, size}; }
  };

  // Where a request's body is parsed.
  enum class Reading {
    // In the body as sent, which is no longer the text it was afterwards: a body declared as JSON (the JSON
    // body stage), of which IsJson() tells whether it is well-formed JSON at all.
    kInPlace,
    // In a copy of the body without the blanks and control characters around it: any other body a handler
    // reads (the routing stage); a text that cannot be an object is not parsed.
    kCopy,
  };
  // Gives `request` its body reader unless it already has one, and returns it. Never throws: why the text is
  // not one JSON object is kept for the first read (a handler that reads no body never sees it).
  static JsonBody& Read(Request& request, Reading reading);
  // The body a handler reads (Read made it); throws JsonError unless it is one object.
  static JsonBody& Of(const Request& request);

  bool IsJson() const noexcept { return is_json_; }

  // The first member whose name equals `name` without regard to letter case, or nullptr.
  const Member* Find(std::string_view name) const;

  // Integer reading: numbers truncated toward zero, integer strings converted, true 1, false 0, absent or
  // null 0; anything else, or a value outside 32 bits, throws.
  int32_t AsInteger(std::string_view name) const;
  // Text reading: strings decoded, numbers in the general form with a point, "true"/"false", absent or
  // null empty; objects and arrays throw.
  std::string AsText(std::string_view name) const;
  // Text reading of an upload: a string member is handed on as it stands in the body, for the import to
  // decode in place; anything else as AsText gives it. Read each upload once.
  UploadText AsUpload(std::string_view name);

 private:
  // Parses `text` in place, keeping an error of the parser's unless there is one already.
  void Parse(std::string& text);
  void ThrowIfNotAnObject() const;

  std::vector<Member> members_;
  bool is_json_ = false;
  std::optional<std::string> error_;    // why the text is not one JSON object
  std::unique_ptr<char[]> copy_;        // the text the members refer into, with lone surrogates replaced
  std::unique_ptr<std::string> owned_;  // the copy of the body Reading::kCopy decodes
};

}  // namespace korvanta
