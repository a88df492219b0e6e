#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <boost/locale/encoding_utf.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/Error.h"
#include "server/SettingCipher.h"

namespace korvanta::test {
namespace {

using boost::locale::conv::utf_to_utf;

// The start value an encoding draws, fixed.
std::function<unsigned()> StartingAt(unsigned start) {
  return [start] { return start; };
}

unsigned StartValueOf(const std::string& encoded) {
  return std::stoul(encoded.substr(0, 2), nullptr, 16);
}

TEST(SettingCipher, DefaultKeyIs94CapitalsAndDigitsWithOneBlank) {
  EXPECT_EQ(kDefaultSettingsKey.size(), 94u);
  EXPECT_EQ(std::count(kDefaultSettingsKey.begin(), kDefaultSettingsKey.end(), ' '), 1);
  EXPECT_TRUE(std::all_of(kDefaultSettingsKey.begin(), kDefaultSettingsKey.end(), [](char c) {
    return c == ' ' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }));
}

// Worked by hand with the key "AB" and start value 0x10: 'a' -> ((97 + 16) % 255) ^ 'A' = 0x30,
// 'b' -> ((98 + 0x30) % 255) ^ 'B' = 0xD0, 'c' -> ((99 + 0xD0) % 255) ^ 'A' = 0x75 (the key starts over).
TEST(SettingCipher, DecodesHandBuiltTexts) {
  struct Case {
    const char* encoded;
    const char* plain;
  };
  const Case cases[] = {
      {"1030D0", "ab"},
      {"1030d0", "ab"},     // small hexadecimal letters
      {"1030D075", "abc"},  // the key's first character again after its last
      {"103", "2"},         // a lone third digit is read on its own: 3 ^ 'A' = 66, 66 - 16 = '2'
      {"1030D", "a"},       // of an odd length of five or more the last digit is not read
      {"1030D07", "ab"},
      {"1051", "\u00ff"},  // 0x51 ^ 'A' equals the start value 0x10: 0x10 + 255 - 0x10 = 255
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingCipher("D", c.encoded, "AB"), c.plain) << c.encoded;
  }
}

// The hand-built texts above, and texts of settings files, encoded from a known start value. Start values 0
// and 255 scramble alike (both vanish modulo 255); only the first pair tells them apart.
TEST(SettingCipher, EncodesFromItsStartValue) {
  struct Case {
    const char* plain;
    std::string_view key;
    unsigned start;
    const char* encoded;
  };
  const Case cases[] = {
      {"ab", "AB", 0x10, "1030D0"},
      {"abc", "AB", 0x10, "1030D075"},
      {"abc", "AB", 0x00, "0020C065"},
      {"abc", "AB", 0xFF, "FF20C065"},
      {"10.0.0.15", kDefaultSettingsKey, 0x00, "0067C6BEB6BCBAAA949D"},
      {"10.0.0.15", kDefaultSettingsKey, 0x10, "1017160E66CCAA9A84ED"},
      {"S\u00e3o Paulo", kDefaultSettingsKey, 0x10, "103548FD46CE669949EC"},
      {"S\u00e3o Paulo", kDefaultSettingsKey, 0xFF, "FF05B963DB7483BA6883"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingCipher("C", c.plain, c.key, StartingAt(c.start)), c.encoded)
        << c.plain << " from " << c.start;
    EXPECT_EQ(SettingCipher("D", c.encoded, c.key), c.plain) << c.encoded;
  }
}

TEST(SettingCipher, RoundTrips) {
  std::u16string everyKeptCode;
  for (char16_t c = 1; c <= 254; ++c)
    everyKeptCode.push_back(c);
  struct Case {
    std::string plain;
    std::size_t digits;
  };
  const Case cases[] = {
      {"10.0.0.15", 20},
      {"DBTERVANDA", 22},
      {"Cuiab\u00e1-MT", 20},  // accented letters count as one code unit each
      {"x", 4},
      {utf_to_utf<char>(everyKeptCode), 2 * 254 + 2},
  };
  for (const Case& c : cases) {
    const std::string encoded = SettingCipher("C", c.plain, kDefaultSettingsKey);
    EXPECT_EQ(encoded.size(), c.digits) << c.plain;
    EXPECT_TRUE(std::all_of(encoded.begin(), encoded.end(), [](char d) {
      return (d >= '0' && d <= '9') || (d >= 'A' && d <= 'F');
    })) << encoded;
    EXPECT_EQ(SettingCipher("D", encoded, kDefaultSettingsKey), c.plain);
  }
}

// Codes 1 to 254 come back whatever the start value, including the ends: 254 after 255 and 1 after 0.
TEST(SettingCipher, EveryCodeFrom1To254ComesBackForEveryStartValue) {
  for (unsigned start = 0; start <= 255; ++start) {
    for (char16_t c = 1; c <= 254; ++c) {
      const std::string encoded =
          SettingCipher("C", utf_to_utf<char>(std::u16string(1, c)), kDefaultSettingsKey, StartingAt(start));
      ASSERT_EQ(utf_to_utf<char16_t>(SettingCipher("D", encoded, kDefaultSettingsKey)), std::u16string(1, c))
          << "code " << static_cast<unsigned>(c) << ", start value " << start;
    }
  }
}

TEST(SettingCipher, StartValueIsDrawnAnewAndTakesEveryValue) {
  const std::string host = "servidor.fazenda.local";
  std::bitset<256> seen;
  for (int draw = 0; draw < 20000 && !seen.all(); ++draw) {
    const std::string encoded = SettingCipher("C", host, kDefaultSettingsKey);
    seen.set(StartValueOf(encoded));
    ASSERT_EQ(SettingCipher("D", encoded, kDefaultSettingsKey), host) << encoded;
  }
  EXPECT_TRUE(seen.all()) << seen.count() << " of 256 start values drawn";
}

// The start value is drawn so that the same setting, written again, gives another text: it is mixed into the
// scrambling of the characters, not only written in front of them. Every start value but 255 (which
// scrambles as 0 does: both vanish modulo 255) gives the host a scrambled text of its own after the start
// pair, and each decodes to the host.
TEST(SettingCipher, EachStartValueScramblesTheTextItsOwnWay) {
  const std::string host = "servidor.fazenda.local";
  std::set<std::string> scrambled;
  for (unsigned start = 0; start <= 255; ++start) {
    const std::string encoded = SettingCipher("C", host, kDefaultSettingsKey, StartingAt(start));
    ASSERT_EQ(StartValueOf(encoded), start);
    EXPECT_EQ(SettingCipher("D", encoded, kDefaultSettingsKey), host) << encoded;
    scrambled.insert(encoded.substr(2));
  }
  EXPECT_EQ(scrambled.size(), 255u);
  EXPECT_EQ(SettingCipher("C", host, kDefaultSettingsKey, StartingAt(0)).substr(2),
            SettingCipher("C", host, kDefaultSettingsKey, StartingAt(255)).substr(2));
}

TEST(SettingCipher, OtherModesAndEmptyTextGiveEmptyText) {
  struct Case {
    const char* mode;
    const char* text;
  };
  const Case cases[] = {
      {"c", "abc"},  {"d", "1030D0"},  {"", "abc"}, {"X", "abc"},
      {"CC", "abc"}, {" D", "1030D0"}, {"C", ""},   {"D", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingCipher(c.mode, c.text, "AB"), "")
        << "mode \"" << c.mode << "\", text \"" << c.text << '"';
  }
}

TEST(SettingCipher, DecodingMalformedTextThrowsConvertError) {
  struct Case {
    const char* encoded;
    const char* message;
  };
  const Case cases[] = {
      {"1", "'$' is not a valid integer value"},  // no pair at position 3
      {"10", "'$' is not a valid integer value"},
      {"Z", "'$Z' is not a valid integer value"},
      {"G0AB", "'$G0' is not a valid integer value"},
      {"10ZZ", "'$ZZ' is not a valid integer value"},
      {"103G", "'$3G' is not a valid integer value"},
      {"10-1", "'$-1' is not a valid integer value"},
      {"10+1", "'$+1' is not a valid integer value"},
      {"10 1", "'$ 1' is not a valid integer value"},
      {"10AB0x", "'$0x' is not a valid integer value"},
      {"10AB1\u00e9", "'$1\u00e9' is not a valid integer value"},
      {"10G", "'$G' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    try {
      SettingCipher("D", c.encoded, "AB");
      ADD_FAILURE() << c.encoded << " decoded without error";
    } catch (const ConvertError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.encoded;
      EXPECT_EQ(e.Kind(), "EConvertError");
    }
  }
}

}  // namespace
}  // namespace korvanta::test
