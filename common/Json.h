#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvanta {

// Appends `utf8` as a JSON string in the wire form the mobile app parses: compact, pure ASCII.
// \" \\ \/ \b \t \n \f \r; \uXXXX (upper-case hex, UTF-16 code units) for other controls and everything
// above 127; character 127 unchanged. `utf8` must be valid UTF-8 (database texts and parsed JSON are).
void AppendJsonString(std::string& out, std::string_view utf8);

// Where the text of a JSON array goes, piece by piece (a body, or a compressor feeding one).
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void Write(std::string_view piece) = 0;
};

// Writes a JSON array's text into a sink as it is produced (the rows of a query as they arrive).
class JsonProducer {
 public:
  virtual ~JsonProducer() = default;
  // Writes the whole text, once. Throws what producing it throws (a database error midway).
  virtual void WriteTo(JsonSink& sink) = 0;
};

// A JSON array a handler hands to the response, which then owns it: its text, or a producer that writes
// the text piece by piece when the answer is made.
class JsonArray {
 public:
  explicit JsonArray(std::string text) : text_(std::move(text)) {}
  explicit JsonArray(std::unique_ptr<JsonProducer> producer) : producer_(std::move(producer)) {}

  // The text of an array made as text.
  const std::string& Text() const noexcept { return text_; }
  std::string Take() && noexcept { return std::move(text_); }

  // Writes the text into `sink`, producing it when it is a producer's; once.
  void WriteTo(JsonSink& sink) &&;
  // The whole text, produced if need be.
  std::string ToText() &&;

 private:
  std::string text_;
  std::unique_ptr<JsonProducer> producer_;
};

}  // namespace korvanta
