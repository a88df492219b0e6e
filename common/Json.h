#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korvanta {

// Appends `utf8` as a JSON string in the wire form the mobile app parses: compact, pure ASCII.
// \" \\ \/ \b \t \n \f \r; \uXXXX (upper-case hex, UTF-16 code units) for other controls and everything
// above 127; character 127 unchanged. `utf8` must be valid UTF-8 (database texts and parsed JSON are).
void AppendJsonString(std::string& out, std::string_view utf8);

// A JSON array already written as text. A handler hands it to the response, which then owns it.
class JsonArray {
 public:
  explicit JsonArray(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const noexcept { return text_; }
  std::string Take() && noexcept { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace korvanta
