#include "common/Json.h"

#include <array>
#include <cstdint>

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

// Decodes one UTF-8 sequence starting at text[pos] (a byte >= 0x80). Returns its length and sets
// `code_point`, or returns 0 when the sequence is malformed, overlong, a surrogate or beyond U+10FFFF.
size_t DecodeUtf8(std::string_view text, size_t pos, uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    return 0;
  return length;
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
        const size_t length = DecodeUtf8(utf8, pos, code_point);
        if (length == 0) {
          // Not UTF-8: keep the byte as the Latin-1 character it would be, and go on with the next one.
          AppendUnicodeEscape(out, byte);
          ++pos;
        } else if (code_point > 0xFFFF) {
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
  return std::move(whole.text);
}

}  // namespace korvanta
