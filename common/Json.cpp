/*
 * Turns UTF-8 text into escaped JSON strings and hands arrays to a sink. A table built at compile
 * time gives each byte a class that steers the string writer: runs of plain bytes are copied
 * whole, the rest is escaped one character at a time. An array holds either text or a producer,
 * and both leave through the same write call, which uses them up. Collecting an array as text is
 * that same call with a sink that appends to a string.
 */
#include "common/Json.h"

#include <array>
#include <cstdint>

#include "common/Text.h"

namespace korvanta {

namespace {

// What to do with each byte: copy it, write a short escape, write \u00XX, or decode a UTF-8 sequence.
enum class ByteClass : uint8_t { kPlain, kShortEscape, kControl, kMultiByte };

constexpr std::array<ByteClass, 256> MakeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      classes[static_cast<size_t>(b)] = ByteClass::kControl;
    } else if (b >= 0x80) {
      classes[static_cast<size_t>(b)] = ByteClass::kMultiByte;
    } else {
      classes[static_cast<size_t>(b)] = ByteClass::kPlain;
    }
  }
  for (const unsigned char b : {'"', '\\', '/', '\b', '\t', '\n', '\f', '\r'}) {
    classes[b] = ByteClass::kShortEscape;
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClasses = MakeByteClasses();

void AppendUnicodeEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xF],
                          kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

char ShortEscape(unsigned char b) {
  switch (b) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return static_cast<char>(b);  // '"', '\\' and '/' follow the backslash as they are
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  const char* data = utf8.data();
  const size_t size = utf8.size();
  size_t pos = 0;
  while (pos < size) {
    // Copy the longest run of plain ASCII in one go.
    size_t run_end = pos;
    while (run_end < size && kByteClasses[static_cast<unsigned char>(data[run_end])] == ByteClass::kPlain) {
      ++run_end;
    }
    if (run_end > pos) {
      out.append(data + pos, run_end - pos);
      pos = run_end;
      // A run that reaches the end leaves no byte to read at pos.
      if (pos == size) break;
    }
    const auto byte = static_cast<unsigned char>(data[pos]);
    switch (kByteClasses[byte]) {
      case ByteClass::kShortEscape:
        out += '\\';
        out += ShortEscape(byte);
        ++pos;
        break;
      case ByteClass::kControl:
        AppendUnicodeEscape(out, byte);
        ++pos;
        break;
      case ByteClass::kMultiByte: {
        uint32_t code_point = 0;
        const size_t length = DecodeUtf8(utf8.substr(pos), code_point);
        if (length == 0) {
          // Not UTF-8: keep the byte as the Latin-1 character it would be, and go on with the next one.
          AppendUnicodeEscape(out, byte);
          ++pos;
        } else if (code_point > 0xFFFF) {
          // U+1F600 has offset 0xF600: the upper ten bits give D83D, the lower ten DE00.
          const uint32_t offset = code_point - 0x10000;
          AppendUnicodeEscape(out, 0xD800 + (offset >> 10));
          AppendUnicodeEscape(out, 0xDC00 + (offset & 0x3FF));
          pos += length;
        } else {
          AppendUnicodeEscape(out, code_point);
          pos += length;
        }
        break;
      }
      case ByteClass::kPlain:
        break;  // handled by the run above
    }
  }
  out += '"';
}

void JsonArray::WriteTo(JsonSink& sink) && {
  if (producer_) {
    // Moving the producer to a local destroys it on return or throw, and a second call finds only
    // the empty text.
    std::unique_ptr<JsonProducer> producer = std::move(producer_);
    producer->WriteTo(sink);
  } else {
    sink.Write(text_);
    text_ = std::string();
  }
}

std::string JsonArray::ToText() && {
  struct Text : JsonSink {
    std::string text;
    void Write(std::string_view piece) override { text.append(piece); }
  } whole;
  std::move(*this).WriteTo(whole);
  // A member of a local is not moved implicitly, so without std::move the text would be copied.
  return std::move(whole.text);
}

}  // namespace korvanta
