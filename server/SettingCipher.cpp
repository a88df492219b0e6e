#include "server/SettingCipher.h"

#include <boost/locale/encoding_utf.hpp>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>

#include "common/Error.h"

namespace korvanta {

const std::string_view kDefaultSettingsKey =
    "VQJXXVBOTHD0WTFLHBMUAPTT0ZN3X0PDQXRYON8J1 DYBV7ZXG02VDHLDSUN7AV8BPPXX71C9JEQQA3QIFPUW23YDESOK5";

namespace {

using boost::locale::conv::utf_to_utf;

// Walks the key one character at a time, starting again at the first after the last.
class KeyCursor {
 public:
  explicit KeyCursor(std::string_view key) : key_(key) {
    if (key_.empty()) throw std::invalid_argument("the settings key is empty");
  }

  // Advances to the next key position (counted from 1) and gives that key character's code.
  unsigned Next() {
    position_ = position_ < key_.size() ? position_ + 1 : 1;
    return static_cast<unsigned char>(key_[position_ - 1]);
  }

 private:
  std::string_view key_;
  std::size_t position_ = 0;
};

unsigned DrawStartValue() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<unsigned> draw(0, 255);
  return draw(engine);
}

void AppendHexPair(std::u16string& out, unsigned value) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  out.push_back(kDigits[(value >> 4) & 0xF]);
  out.push_back(kDigits[value & 0xF]);
}

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Reads up to two characters from `position` (counted from 0) as a hexadecimal number. Fewer characters are
// read when the text ends earlier; none at all, or a character that is not a hexadecimal digit, is a
// conversion error naming the digits as "'$XY'".
unsigned ReadHexPair(const std::u16string& text, std::size_t position) {
  const std::u16string digits = position < text.size() ? text.substr(position, 2) : std::u16string();
  unsigned value = 0;
  bool valid = !digits.empty();
  for (const char16_t c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      valid = false;
      break;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  if (!valid) {
    throw ConvertError("'$" + utf_to_utf<char>(digits) + "' is not a valid integer value");
  }
  return value;
}

std::string Encode(const std::u16string& text, std::string_view key, unsigned start) {
  KeyCursor cursor(key);
  std::u16string out;
  out.reserve(2 * text.size() + 2);
  AppendHexPair(out, start);
  for (const char16_t c : text) {
    unsigned value = (c + start) % 255;
    value ^= cursor.Next();
    AppendHexPair(out, value);
    start = value;
  }
  return utf_to_utf<char>(out);
}

std::string Decode(const std::u16string& text, std::string_view key) {
  KeyCursor cursor(key);
  unsigned start = ReadHexPair(text, 0);
  std::u16string out;
  // Positions below are counted from 0, so the first character pair after the start value is at 2, and the
  // loop ends once the next pair would begin at or beyond the text's last character.
  std::size_t i = 2;
  do {
    const unsigned code = ReadHexPair(text, i);
    unsigned plain = code ^ cursor.Next();
    if (plain <= start) {
      plain = plain + 255 - start;
    } else {
      plain -= start;
    }
    out.push_back(static_cast<char16_t>(plain));
    start = code;
    i += 2;
  } while (i + 1 < text.size());
  return utf_to_utf<char>(out);
}

}  // namespace

std::string SettingCipher(std::string_view mode, std::string_view text, std::string_view key,
                          const std::function<unsigned()>& draw_start) {
  if (text.empty() || (mode != "C" && mode != "D")) return {};
  // The scrambling works on 16-bit code units: a character outside the basic plane counts as two.
  const std::u16string units = utf_to_utf<char16_t>(text.data(), text.data() + text.size());
  if (mode == "D") return Decode(units, key);
  return Encode(units, key, (draw_start ? draw_start() : DrawStartValue()) & 0xFF);
}

}  // namespace korvanta
