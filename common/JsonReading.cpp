#include "common/JsonReading.h"

#include <cstring>

namespace korvanta {

namespace {

// The code unit of the escape "\uXXXX" at `at` (which holds the backslash), or -1 when there is none.
long EscapedUnit(std::string_view text, size_t at) {
  // An `at` near or past the end gives -1, so callers may probe the six characters after an escape
  // unchecked.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHigh(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLow(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::unique_ptr<char[]> PaddedCopy(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + kInPlacePadding);
  std::memcpy(copy.get(), text.data(), text.size());
  std::memset(copy.get() + text.size(), 0, kInPlacePadding);
  return copy;
}

const char* KindWord(JsonKind kind) {
  switch (kind) {
    case JsonKind::String:
      return "a string";
    case JsonKind::Number:
      return "a number";
    case JsonKind::True:
    case JsonKind::False:
      return "a boolean";
    case JsonKind::Null:
      return "null";
    case JsonKind::Object:
      return "an object";
    case JsonKind::Array:
      return "an array";
  }
  return "a value";
}

// The result points into `text` or `storage`, so both must outlive it.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& storage) {
  bool copying = false;
  size_t copied = 0;  // text before this is already in storage (when copying)
  size_t at = 0;
  while (true) {
    const void* found = text.size() > at ? std::memchr(text.data() + at, '\\', text.size() - at) : nullptr;
    if (found == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    const long unit = EscapedUnit(text, at);
    if (IsHigh(unit) && IsLow(EscapedUnit(text, at + 6))) {
      at += 12;  // a whole pair
    } else if (IsHigh(unit) || IsLow(unit)) {
      if (!copying) {
        storage.clear();
        storage.reserve(text.size());
        copying = true;
      }
      storage.append(text.substr(copied, at - copied));
      storage.append("\\uFFFD");
      at += 6;
      copied = at;
    } else {
      at += 2;  // any other escape, "\\" included, is left as it is
    }
  }
  if (!copying) return text;
  storage.append(text.substr(copied));
  return storage;
}

}  // namespace korvanta
