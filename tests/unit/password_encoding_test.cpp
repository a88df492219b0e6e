#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/uAcessoService.h"

namespace korvanta {
namespace {

struct EncodingCase {
  const char* name;
  int offset;
  std::string plain;
  std::optional<std::string> encoded;  // nullopt: no database text can hold the encoding
};

class PasswordEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PasswordEncodingTest, ShiftsEveryUtf16CodeUnit) {
  const EncodingCase& c = GetParam();
  EXPECT_EQ(CodificarSenha(c.plain, c.offset), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordEncodingTest,
    ::testing::Values(
        EncodingCase{"Empty", 7, "", ""}, EncodingCase{"Digits", 7, "1234", "89:;"},
        EncodingCase{"Latin1", 7, "caf\u00E9", "jhm\u00F0"},
        EncodingCase{"OffsetZero", 0, "caf\u00E9", "caf\u00E9"},
        EncodingCase{"LargestOffset", 255, "A", "\u0140"},
        // A code unit near the top of the 16-bit range wraps around to the bottom.
        EncodingCase{"WrapsAround", 7, "\uFFFA\uFFFF", std::string("\x01\x06", 2)},
        // Both halves of a pair move and still form a pair: U+1F600 is D83D DE00, D844 DE07 is U+21207.
        EncodingCase{"PairStaysPair", 7, "\U0001F600", "\U00021207"},
        // Encodings that no text column can hold never match a stored password.
        EncodingCase{"WrapsToZero", 7, "a\uFFF9", std::nullopt},
        EncodingCase{"BecomesHighSurrogate", 7, "\uD7F9", std::nullopt},
        // U+10FFFF is DBFF DFFF: the high half turns into a low one.
        EncodingCase{"HighHalfLeavesItsRange", 7, "\U0010FFFF", std::nullopt},
        // U+103FF is D800 DFFF: the low half leaves the surrogate range.
        EncodingCase{"LowHalfLeavesItsRange", 7, "\U000103FF", std::nullopt},
        EncodingCase{"NotUtf8", 7, "\xFF", std::nullopt},
        EncodingCase{"CutShortUtf8", 7, "ab\xC3", std::nullopt},
        EncodingCase{"OverlongUtf8", 7, "\xC0\x80", std::nullopt},
        EncodingCase{"SurrogateInUtf8", 7, "\xED\xA0\x80", std::nullopt},
        // A zero character is a character like any other: it moves to 7.
        EncodingCase{"ZeroCharacter", 7, std::string("a\0b", 3), "h\ai"}),
    [](const ::testing::TestParamInfo<EncodingCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace korvanta
