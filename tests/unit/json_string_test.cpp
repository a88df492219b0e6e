#include <gtest/gtest.h>

#include <string>

#include "common/Json.h"

namespace korvanta {
namespace {

std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonString, EscapesToPureAscii) {
  // The slash is escaped although JSON allows it bare, while DEL stays as it is. For U+1F600,
  // taking off 0x10000 leaves 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
  // give DE00.
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"", R"("")"},
      {"Fazenda Boa Vista", R"("Fazenda Boa Vista")"},
      {"Aplicação de calcário", R"("Aplica\u00E7\u00E3o de calc\u00E1rio")"},
      {"Colheita í", R"("Colheita \u00ED")"},
      {"05/01/2022", R"("05\/01\/2022")"},
      {"aspas \" e barra \\", R"("aspas \" e barra \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1F", R"("\u0001\u001F")"},
      {"del\x7F", "\"del\x7F\""},
      {"\u20AC", R"("\u20AC")"},  // three-byte sequence
      {"\uFFFF", R"("\uFFFF")"},
      {"\U0001F600", R"("\uD83D\uDE00")"},  // beyond 16 bits: a surrogate pair
      {"\U0010FFFF", R"("\uDBFF\uDFFF")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Json(c.text), c.json) << c.text;
}

TEST(JsonString, WritesBytesOfInvalidUtf8AsLatin1) {
  // Only the offending byte is taken alone and decoding resumes at the next one: after \xFF, the
  // pair C3 A7 is still read as the single character E7.
  const struct {
    std::string bytes;
    const char* json;
  } cases[] = {
      {"caf\xE9", R"("caf\u00E9")"},                          // a Latin-1 text
      {"\xC3", R"("\u00C3")"},                                // cut short at the end
      {"\xC3(", R"("\u00C3(")"},                              // continuation byte missing
      {"\x80\xBF", R"("\u0080\u00BF")"},                      // lone continuation bytes
      {"\xC0\xAF", R"("\u00C0\u00AF")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\u00ED\u00A0\u0080")"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", R"("\u00F4\u0090\u0080\u0080")"},  // beyond U+10FFFF
      {"\xFF\xC3\xA7", R"("\u00FF\u00E7")"},                  // a bad byte, then a good sequence
  };
  for (const auto& c : cases)
    EXPECT_EQ(Json(c.bytes), c.json);
}

TEST(JsonString, AppendsToWhatIsAlreadyThere) {
  // The existing content must stay untouched, since callers build an object piece by piece in one
  // string.
  std::string out = R"({"nomfaz":)";
  AppendJsonString(out, "São José");
  out += '}';
  EXPECT_EQ(out, R"({"nomfaz":"S\u00E3o Jos\u00E9"})");
}

}  // namespace
}  // namespace korvanta
