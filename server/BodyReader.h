#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

// The JSON object of a POST body, as handlers read their arguments from it. Only the object's own
// members are kept; nested objects and arrays are remembered by kind alone, since no argument may be one.
class JsonBody {
 public:
  enum class Kind { String, Number, True, False, Null, Object, Array };
  struct Member {
    std::string name;  // as written
    Kind kind;
    std::string text;  // decoded string, or the number as written
  };

  // Parses the whole body text; surrounding blanks are ignored. Throws JsonError unless it is one object.
  static JsonBody Parse(std::string_view text);

  // The first member whose name equals `name` without regard to letter case, or nullptr.
  const Member* Find(std::string_view name) const;

  // Integer reading: numbers truncated toward zero, integer strings converted, true 1, false 0, absent or
  // null 0; anything else, or a value outside 32 bits, throws.
  int32_t AsInteger(std::string_view name) const;
  // Text reading: strings decoded, numbers in the general form with a point, "true"/"false", absent or
  // null empty; objects and arrays throw.
  std::string AsText(std::string_view name) const;

 private:
  std::vector<Member> members_;
};

}  // namespace korvanta
