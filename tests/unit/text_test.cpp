#include "common/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/JsonReading.h"
#include "server/Message.h"

namespace korvanta {
namespace {

TEST(LoneSurrogates, AreReplacedAndPairsKept) {
  struct Case {
    std::string_view text;
    std::string_view replaced;
  };
  const Case cases[] = {
      {R"({"a":"x"})", R"({"a":"x"})"},
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},  // a pair stays
      {R"({"a":"\udc00"})", R"({"a":"\uFFFD"})"},              // a low half alone
      {R"({"a":"\ud83d"})", R"({"a":"\uFFFD"})"},              // a high half alone
      {R"({"a":"\ud83dx\ude00"})", R"({"a":"\uFFFDx\uFFFD"})"},
      {R"({"a":"\ud83d\ud83d\ude00"})",
       R"({"a":"\uFFFD\ud83d\ude00"})"},             // the second high half has its pair
      {R"({"a":"\\udc00"})", R"({"a":"\\udc00"})"},  // an escaped backslash, then plain letters
      {R"({"a":"\\\udc00"})", R"({"a":"\\\uFFFD"})"},
      {R"({"a":"\u00e7\/\n"})", R"({"a":"\u00e7\/\n"})"},
      {R"({"a":"\uDC0"})", R"({"a":"\uDC0"})"},  // too short: left for the parser to refuse
      {"\\ud800", "\\uFFFD"},
  };
  for (const Case& c : cases) {
    std::string storage;
    EXPECT_EQ(ReplaceLoneSurrogates(c.text, storage), c.replaced) << c.text;
  }
}

TEST(ValidUtf8, ReplacesWhatIsNotUtf8) {
  struct Case {
    std::string text;
    std::string valid;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80"},  // 2, 3 and 4 bytes
      {"'\xFF'", "'" + fffd + "'"},                                                        // %ff decoded
      {"\x80", fffd},                                   // a stray continuation byte
      {"\xC3", fffd},                                   // cut short at the end
      {"\xC3(", fffd + "("},                            // cut short before another character
      {"\xC0\x80", fffd + fffd},                        // an overlong NUL
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // an overlong slash
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidUtf8(c.text), c.valid);
}

TEST(TargetPath, OriginAndAbsoluteForms) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  const Case cases[] = {
      {"/v1/fazenda", "/v1/fazenda"},
      {"/v1/fazenda?Authorization=x", "/v1/fazenda"},
      {"http://servidor:8160/v1/fazenda", "/v1/fazenda"},
      {"http://servidor:8160/v1/safra/2022?x=1", "/v1/safra/2022"},
      {"https://servidor", "/"},
      {"http://servidor?x", "/"},
      {"*", "*"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TargetPath(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace korvanta
