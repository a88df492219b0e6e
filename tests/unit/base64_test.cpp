/*
 * Checks Base64 encoding and strict decoding against known pairs, a long round trip and malformed
 * texts.
 */
#include "common/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  const struct {
    // A std::string with an explicit length, since a C string would end at the NUL in one case.
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
      {std::string("\xFB\xFF", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteWithoutLineBreaks) {
  std::string bytes;
  for (int repeat = 0; repeat < 40; ++repeat) {
    for (int b = 0; b < 256; ++b)
      bytes += static_cast<char>(b);
  }
  // 10240, 10239 and 10238 bytes leave 1, 0 and 2 over after groups of three, so each padding form
  // is met.
  for (const size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string part = bytes.substr(0, length);
    const std::string text = Base64Encode(part);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Base64Decode(text), part);
  }
}

TEST(Base64, RefusesMalformedText) {
  // Missing, surplus or misplaced padding, blanks, line breaks and the URL-safe - and _ all refuse
  // the whole text.
  for (const char* text : {"Zg", "Zg=", "Zm9", "Zm9vY", "Zm 9v", "Zm9v\n", " Zm9v",
                           "Zm9v====", "Z===", "====", "Zg==Zm9v", "Z=g=", "Zm9-", "Zm9_", "Zm9\xC3"}) {
    // Refusal is nullopt, distinct from the empty string that empty text decodes to.
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace korvanta
