#include "db/CopyRows.h"

#include <array>
#include <charconv>

#include "common/Formats.h"
#include "db/DatabaseError.h"

namespace korvanta {

namespace {

// The escape of a character the text form of COPY gives a meaning of its own (the column and row
// separators and the escape itself), or 0.
char EscapeOf(char c) {
  switch (c) {
    case '\\':
      return '\\';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

// A number as std::to_chars writes it: a double as the shortest text that reads back as the same double.
template <typename Number>
void AppendNumber(std::string& out, Number value) {
  std::array<char, 32> text{};
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  out.append(text.data(), end);
}

}  // namespace

void CopyRows::StartValue() {
  if (row_started_) bytes_ += '\t';
  row_started_ = true;
}

CopyRows& CopyRows::Integer(int32_t value) {
  StartValue();
  AppendNumber(bytes_, value);
  return *this;
}

CopyRows& CopyRows::Float(double value) {
  StartValue();
  AppendNumber(bytes_, value);
  return *this;
}

CopyRows& CopyRows::Timestamp(const DateTime& value) {
  StartValue();
  bytes_ += IsoTimestamp(value);
  return *this;
}

CopyRows& CopyRows::Text(std::string_view value) {
  RefuseNul(value);
  StartValue();
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char escape = EscapeOf(value[i]);
    if (escape == 0) continue;
    bytes_.append(value.data() + start, i - start);
    bytes_ += '\\';
    bytes_ += escape;
    start = i + 1;
  }
  bytes_.append(value.data() + start, value.size() - start);
  return *this;
}

CopyRows& CopyRows::LongText(std::string_view value) {
  // One pass of the library's search per character (a Base64 text holds none of them) rather than a look
  // at every character for all of them.
  for (const char c : {'\\', '\t', '\n', '\r', '\0'}) {
    if (value.find(c) != std::string_view::npos) return Text(value);
  }
  StartValue();
  borrowed_.push_back({bytes_.size(), value});
  return *this;
}

CopyRows& CopyRows::Null() {
  StartValue();
  bytes_ += "\\N";
  return *this;
}

CopyRows& CopyRows::EndRow() {
  bytes_ += '\n';
  row_started_ = false;
  ++rows_;
  return *this;
}

std::vector<std::string_view> CopyRows::Pieces() const {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * borrowed_.size() + 1);
  const std::string_view written = bytes_;
  std::size_t from = 0;
  for (const Borrowed& borrowed : borrowed_) {
    if (borrowed.at > from) pieces.push_back(written.substr(from, borrowed.at - from));
    pieces.push_back(borrowed.text);
    from = borrowed.at;
  }
  if (from < written.size()) pieces.push_back(written.substr(from));
  return pieces;
}

}  // namespace korvanta
