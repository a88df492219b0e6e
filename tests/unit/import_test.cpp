/*
 * Feeds JSON texts to ImportRows and checks either the LoadedRows it returns or the Error it
 * raises. The first object with members fixes the columns and their kinds, and later objects are
 * fitted to those columns, which is why many cases put a plain first row before the value under
 * test. The ImportRows tests cover parsing, column choice and stored values; the LoadedRows tests
 * cover what each typed read makes of each column kind. Failures go through ErrorOf or ErrorKind
 * so that kind and message can be compared. The regional settings passed to the import also govern
 * the reads made afterwards.
 */
#include "db/Import.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "common/Error.h"
#include "common/Regional.h"

namespace korvanta {
namespace {

// The date settings are the same for both separators, so a difference between results under kComma
// and kPoint can come from the decimal separator alone. With the day first, "05/01/2022" is 5
// January.
RegionalSettings WithSeparator(char decimal_separator) {
  RegionalSettings regional;
  regional.decimal_separator = decimal_separator;
  regional.date_separator = '/';
  regional.date_order = DateOrder::DMY;
  regional.short_date_format = "%d/%m/%Y";
  return regional;
}

const RegionalSettings kComma = WithSeparator(',');
const RegionalSettings kPoint = WithSeparator('.');

// The error `action` raises, or nullopt when it raises none.
template <typename Action>
std::optional<Error> ErrorOf(Action action) {
  // Only Error is caught here. An exception of another type passes through and fails the test
  // instead of being taken for "no error".
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// The kind of the error `action` raises, or "none".
template <typename Action>
std::string ErrorKind(Action action) {
  const std::optional<Error> error = ErrorOf(action);
  return error ? error->Kind() : "none";
}

// AsText gives "" for a null and for an empty text alike, so tests that must tell them apart look
// at the stored value from At with this.
bool IsNull(const LoadedRows::Value& value) {
  return std::holds_alternative<std::monostate>(value);
}

// Nested(2, "[", "1", "]") gives "[[1]]". An empty `close` leaves the brackets open, which makes a
// malformed text.
std::string Nested(size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i)
    text += close;
  return text;
}

TEST(ImportRows, OneObjectGivesOneRowWithColumnsByValueKind) {
  const LoadedRows rows = ImportRows(R"({"NUMCOMPESO": 12, "NOMFUN": "Ana", "ATIVO": true})", kComma);
  ASSERT_EQ(rows.ColumnCount(), 3u);
  ASSERT_EQ(rows.RowCount(), 1u);
  EXPECT_EQ(rows.ColumnName(0), "NUMCOMPESO");
  EXPECT_EQ(rows.ColumnKind(0), LoadedKind::Float);
  EXPECT_EQ(rows.ColumnName(1), "NOMFUN");
  EXPECT_EQ(rows.ColumnKind(1), LoadedKind::Text);
  EXPECT_EQ(rows.ColumnKind(2), LoadedKind::Boolean);
  // Reads by name ignore case, although ColumnName keeps the spelling of the JSON. The number 12
  // is held in a Float column, yet reads as the integer 12 and as the text "12" without decimals.
  EXPECT_EQ(rows.AsInteger(0, "numcompeso"), 12);
  EXPECT_EQ(rows.AsText(0, "NumCompeso"), "12");
  EXPECT_EQ(rows.AsText(0, "nomfun"), "Ana");
  EXPECT_NO_THROW(rows.RequireColumns());
}

TEST(ImportRows, ColumnsComeFromTheFirstObjectWithMembers) {
  // The leading {} is passed over when the columns are chosen. {"b": "y"} has a member, so it does
  // count as a row, but none of its members is a column and its only value is null.
  const LoadedRows rows = ImportRows(R"([{}, {"a": "x"}, {"b": "y"}, {}])", kComma);
  ASSERT_EQ(rows.ColumnCount(), 1u);
  EXPECT_EQ(rows.ColumnName(0), "a");
  ASSERT_EQ(rows.RowCount(), 2u);  // objects without members give no row
  EXPECT_EQ(rows.AsText(0, "a"), "x");
  EXPECT_TRUE(IsNull(rows.At(1, 0)));
  EXPECT_EQ(rows.AsText(1, "a"), "");
}

TEST(ImportRows, MembersAreMatchedByExactNameInAnyOrder) {
  // The columns are a, b and c, at indexes 0 to 2. Matching members to columns respects case,
  // unlike reading by name. The member "x" of the last object is not in the first one, so it is
  // dropped and adds no column.
  const LoadedRows rows = ImportRows(
      R"([{"a": 1, "b": "x", "c": true}, {"c": false, "a": 2, "b": "y"}, {"A": 3, "b": "z"}, {"b": "w", "x": 9}])",
      kComma);
  ASSERT_EQ(rows.RowCount(), 4u);
  EXPECT_EQ(rows.AsInteger(1, "a"), 2);
  EXPECT_EQ(rows.AsText(1, "b"), "y");
  EXPECT_EQ(rows.AsText(1, "c"), "False");
  EXPECT_TRUE(IsNull(rows.At(2, 0)));  // "A" is not "a"
  EXPECT_EQ(rows.AsText(2, "b"), "z");
  EXPECT_EQ(rows.AsText(3, "b"), "w");
  EXPECT_TRUE(IsNull(rows.At(3, 0)));
  EXPECT_TRUE(IsNull(rows.At(3, 2)));
}

TEST(ImportRows, WideRowsInShuffledOrderFindTheirColumns) {
  // A comma goes in unless the object was only just opened, so the same code serves "[{" and "{".
  // Column 7 with value 7 appends "c7":7.
  const auto add_member = [](std::string& object, int column, int value) {
    object.append(object.back() != '{' ? "," : "").append("\"c").append(std::to_string(column));
    object.append("\":").append(std::to_string(value));
  };
  std::string first = "[{";
  std::string second = "{";
  for (int i = 0; i < 40; ++i) {
    add_member(first, i, i);
    // The second object runs from c39 down to c0 and each value is 100 plus its column: i = 0
    // writes c39 with 139. A value taken by position instead of by name would therefore show.
    add_member(second, 39 - i, 100 + 39 - i);
  }
  const LoadedRows rows = ImportRows(first + "}," + second + "}]", kComma);
  ASSERT_EQ(rows.ColumnCount(), 40u);
  ASSERT_EQ(rows.RowCount(), 2u);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "C" + std::to_string(i);
    EXPECT_EQ(rows.AsInteger(0, name), i);
    EXPECT_EQ(rows.AsInteger(1, name), 100 + i);
  }
}

TEST(ImportRows, ADuplicateMemberNameTakesTheFirstMember) {
  // Every column of the doubled name takes its value from the first member of that name, wherever the
  // member stands in the object.
  const LoadedRows rows = ImportRows(
      R"([{"a": 1, "a": "x", "b": 2}, {"a": "2", "b": 5, "a": 3}, {"b": 7, "a": 8}, {"b": 9, "x": 0, "a": 10}])",
      kComma);
  // A doubled name gives two columns, each with the kind of its own member: the first "a" is a
  // number and makes a Float column, the second is a text and makes a Text column.
  ASSERT_EQ(rows.ColumnCount(), 3u);
  EXPECT_EQ(rows.ColumnKind(0), LoadedKind::Float);
  EXPECT_EQ(rows.ColumnKind(1), LoadedKind::Text);
  const struct {
    double number;
    const char* text;
  } expected[] = {{1, "1"}, {2, "2"}, {8, "8"}, {10, "10"}};
  ASSERT_EQ(rows.RowCount(), std::size(expected));
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    SCOPED_TRACE(row);
    // Both columns hold the first member's value, converted to their own kind. In row 1 that is
    // the text "2", stored as the number 2 and as the text "2"; the later 3 is ignored.
    EXPECT_EQ(std::get<double>(rows.At(row, 0)), expected[row].number);
    EXPECT_EQ(std::get<std::string_view>(rows.At(row, 1)), expected[row].text);
  }
  EXPECT_EQ(rows.AsInteger(1, "b"), 5);

  // Here the first object has "b" once and the second has it twice, so the rule must also hold for
  // a name that was not doubled when the columns were fixed. The columns are s, s and b.
  const LoadedRows texts =
      ImportRows(R"([{"s": "x", "s": "y", "b": "y"}, {"b": "first", "s": "z", "b": "second", "s": "w"}])");
  EXPECT_EQ(std::get<std::string_view>(texts.At(0, 0)), "x");
  EXPECT_EQ(std::get<std::string_view>(texts.At(0, 1)), "x");
  EXPECT_EQ(std::get<std::string_view>(texts.At(1, 0)), "z");
  EXPECT_EQ(std::get<std::string_view>(texts.At(1, 1)), "z");
  EXPECT_EQ(texts.AsText(1, "b"), "first");
}

TEST(ImportRows, ArraysInsideTheRowListAreLoadedInPlace) {
  // Rows come out in the order of the text whatever their depth, here 1 to 4. Empty arrays and the
  // object without members leave no gap in the row numbers.
  const LoadedRows rows = ImportRows(R"([[], [{"a": 1}, [[{"a": 2}], {"a": 3}]], {}, {"a": 4}])", kComma);
  ASSERT_EQ(rows.RowCount(), 4u);
  for (size_t row = 0; row < 4; ++row)
    EXPECT_EQ(rows.AsInteger(row, "a"), static_cast<int32_t>(row + 1));
}

TEST(ImportRows, TextColumnsTakeEveryValueAsText) {
  const LoadedRows rows = ImportRows(
      R"([{"t": "first", "o": {"p": [1]}, "l": [1, {"q": 2}], "n": null},)"
      R"( {"t": 12.50}, {"t": -1e3}, {"t": true}, {"t": false}, {"t": null}, {"t": {}}, {"t": [[]]},)"
      R"( {"t": "\u00e7\u00ED \"a\\b\/"}, {"t": "nul\u0000inside"}])",
      kComma);
  ASSERT_EQ(rows.ColumnCount(), 4u);
  // A text, an object, an array and a null in the first object all make a Text column, so a first
  // row with a null still fixes the kind for the rows after it.
  for (size_t column = 0; column < 4; ++column)
    EXPECT_EQ(rows.ColumnKind(column), LoadedKind::Text);
  EXPECT_EQ(rows.AsText(0, "o"), "");
  EXPECT_EQ(rows.AsText(0, "l"), "");
  EXPECT_TRUE(IsNull(rows.At(0, 3)));

  // Numbers keep the spelling of the JSON, so 12.50 does not become 12.5. The three empty entries
  // stand for null, {} and [[]]. The last text needs its length of 10, since a plain literal would
  // end at the NUL.
  const std::string expected[] = {"first",
                                  "12.50",
                                  "-1e3",
                                  "true",
                                  "false",
                                  "",
                                  "",
                                  "",
                                  "\xC3\xA7\xC3\xAD \"a\\b/",
                                  std::string("nul\0inside", 10)};
  ASSERT_EQ(rows.RowCount(), std::size(expected));
  for (size_t row = 0; row < rows.RowCount(); ++row)
    EXPECT_EQ(rows.AsText(row, "t"), expected[row]) << row;
  EXPECT_TRUE(IsNull(rows.At(5, 0)));
  EXPECT_EQ(std::get<std::string_view>(rows.At(6, 0)), "");  // an object is the empty text, not null
}

TEST(ImportRows, BooleanColumnsKeepOnlyTrueAndFalse) {
  // Values that are not true or false become null without an error, even the text "true" and the
  // number 1. Float columns differ: there an unfit value fails the whole import.
  const LoadedRows rows =
      ImportRows(R"([{"b": true}, {"b": false}, {"b": "true"}, {"b": 1}, {"b": null}, {"b": {}}])", kComma);
  ASSERT_EQ(rows.RowCount(), 6u);
  EXPECT_EQ(std::get<bool>(rows.At(0, 0)), true);
  EXPECT_EQ(std::get<bool>(rows.At(1, 0)), false);
  for (size_t row = 2; row < 6; ++row)
    EXPECT_TRUE(IsNull(rows.At(row, 0))) << row;
}

TEST(ImportRows, FloatColumnsReadRegionalNumbersThenPointNumbers) {
  // A text is tried with the regional separator first and with a point second. Under a comma both
  // "2,5" and "2.5" give 2.5; under a point "2,5" fits neither form and fails. Booleans, objects
  // and arrays are never turned into numbers.
  const struct {
    const char* value;  // JSON of the second row's member; the first row makes the column a Float column
    char separator;
    std::optional<double> expected;  // nullopt: the import fails with a conversion error
  } cases[] = {
      {R"("2,5")", ',', 2.5},  {"2.5", ',', 2.5}, {"2.5", '.', 2.5},      {R"("2.5")", ',', 2.5},
      {R"("2,5")", '.', {}},   {"12", ',', 12.0}, {"-1.5e3", ',', -1500}, {R"("abc")", ',', {}},
      {R"("")", ',', {}},      {"true", ',', {}}, {"{}", ',', {}},        {"[1]", '.', {}},
      {R"("1,5,5")", ',', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " with separator " + c.separator);
    const std::string text = std::string(R"([{"q": 1}, {"q": )") + c.value + "}]";
    const RegionalSettings& regional = c.separator == ',' ? kComma : kPoint;
    if (c.expected) {
      const LoadedRows rows = ImportRows(text, regional);
      ASSERT_EQ(rows.ColumnKind(0), LoadedKind::Float);
      EXPECT_EQ(std::get<double>(rows.At(1, 0)), *c.expected);
    } else {
      const auto error = ErrorOf([&] { ImportRows(text, regional); });
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->Kind(), "EConvertError");
    }
  }
}

TEST(ImportRows, TextThatIsNotARowListLoadsNothing) {
  // Two sorts of input end up here: texts that open neither an array nor an object, and valid
  // lists in which no object has members. The import itself raises nothing for them; the error
  // comes only when RequireColumns is called.
  for (const char* text :
       {"", "   ", "abc", "12", "\"{}\"", "[]", "{}", " \t[ ]\r\n", "[[], [[]]]", "[{}, {}]"}) {
    SCOPED_TRACE(text);
    const LoadedRows rows = ImportRows(text, kComma);
    EXPECT_EQ(rows.ColumnCount(), 0u);
    EXPECT_EQ(rows.RowCount(), 0u);
    const auto error = ErrorOf([&] { rows.RequireColumns(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Kind(), "EDatabaseError");
    EXPECT_STREQ(error->what(), "The upload holds no rows");
  }
}

TEST(ImportRows, SurroundingControlCharactersAreTrimmed) {
  // \x01 and \x1f are not whitespace in JSON, so they have to be removed before the text is
  // parsed.
  const LoadedRows rows = ImportRows("\x01\t\r\n {\"a\": 1} \n\x1f", kComma);
  EXPECT_EQ(rows.RowCount(), 1u);
}

TEST(ImportRows, MalformedJsonIsNotDefined) {
  // Each of these opens with a brace or bracket and so is treated as JSON, unlike "abc", which
  // loads nothing. The explicit length of 12 keeps the NUL and the " {}" behind it in the text.
  const std::string cases[] = {
      "{",
      "[1,",
      R"({"a": })",
      R"({"a": 1,})",
      R"([{"a": 1}] x)",
      R"({"a": 1}})",
      R"({"a": 1} {"a": 2})",
      "{'a': 1}",
      "{\"a\": \"\xff\"}",                 // not UTF-8
      std::string("{\"a\": 1}\0 {}", 12),  // a NUL character ends no JSON text
      R"([{"a": 1e400}])",                 // beyond the range of a double
      R"([5, "x")",                        // a row error is not reported before the syntax error
      R"([{"q": 1}, {"q": "x"})",          // nor is a conversion error
      Nested(100000, "[", "", ""),
  };
  for (const std::string& text : cases) {
    // The trace is cut because the last case is 100000 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    const auto error = ErrorOf([&] { ImportRows(text, kComma); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Kind(), "EJSONException");
    EXPECT_STREQ(error->what(), "JSON not defined");
  }
}

TEST(ImportRows, AnElementThatIsNoRowFailsTheImport) {
  // These are all valid JSON, so the message must differ from the one for a syntax error. Good
  // rows ahead of the bad element do not save the import.
  for (const char* text : {"[1]", R"([{"a": 1}, "x"])", R"([[{"a": 1}], true])", "[null]", "[[[2.5]]]"}) {
    SCOPED_TRACE(text);
    const auto error = ErrorOf([&] { ImportRows(text, kComma); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Kind(), "EJSONException");
    EXPECT_STRNE(error->what(), "JSON not defined");
  }
}

TEST(ImportRows, DeepNestingDoesNotExhaustTheStack) {
  // At this depth, code that calls itself once per level could run out of stack. The nesting is
  // tried around nothing, around a row and inside member values, as each may take a different
  // path.
  const size_t depth = 100000;
  EXPECT_EQ(ImportRows(Nested(depth, "[", "", "]"), kComma).RowCount(), 0u);
  EXPECT_EQ(ImportRows(Nested(depth, "[", R"({"a": 1})", "]"), kComma).AsInteger(0, "a"), 1);

  const LoadedRows in_member = ImportRows(
      R"([{"a": )" + Nested(depth, "[", "", "]") + R"(, "b": )" + Nested(depth, R"({"x": )", "1", "}") + "}]",
      kComma);
  ASSERT_EQ(in_member.RowCount(), 1u);
  EXPECT_EQ(in_member.AsText(0, "a"), "");
  EXPECT_EQ(in_member.AsText(0, "b"), "");
}

TEST(ImportRows, LongTextsStayWhole) {
  // Every 77th byte gets a letter that varies with its position, such as 'a' at 0 and 'z' at 77,
  // so a piece lost or moved in the 10 MiB text is noticed.
  std::string photo(10 * 1024 * 1024, 'A');
  for (size_t i = 0; i < photo.size(); i += 77)
    photo[i] = static_cast<char>('a' + i % 26);
  const LoadedRows rows = ImportRows(R"([{"id": 1, "foto": ")" + photo + R"("}, {"id": 2, "foto": "x"}])");
  ASSERT_EQ(rows.RowCount(), 2u);
  // Compared inside EXPECT_TRUE, so that a failure does not print both texts.
  EXPECT_TRUE(rows.AsText(0, "foto") == photo);
  EXPECT_EQ(rows.AsText(1, "foto"), "x");
}

TEST(ImportRows, ManyRowsKeepTheirOrder) {
  std::string text = "[";
  for (int i = 0; i < 10000; ++i) {
    text.append(i > 0 ? "," : "").append(R"({"CODPRODID": )").append(std::to_string(i));
    text.append(R"(, "NOMDEP": "dep )").append(std::to_string(i)).append(R"(", "status": "A"})");
  }
  const LoadedRows rows = ImportRows(text + "]", kComma);
  ASSERT_EQ(rows.RowCount(), 10000u);
  // Each row carries its own index as CODPRODID, so a row out of place shows in the value read.
  EXPECT_EQ(rows.AsInteger(9999, "codprodid"), 9999);
  EXPECT_EQ(rows.AsText(5000, "NOMDEP"), "dep 5000");
}

// Reading a value of each column kind in each form, as the write operations do.
TEST(LoadedRows, ReadsFollowTheColumnKind) {
  // The columns are t and d as Text, f as Float and b as Boolean. The second object has no "d", so
  // that value is null.
  const LoadedRows rows = ImportRows(
      R"([{"t": "7", "f": 12.5, "b": true, "d": "05/01/2022 14:03:09"}, {"t": "2,5", "f": 2.5, "b": false},)"
      R"( {"t": "7a", "f": 3.5, "b": null, "d": "x"}])",
      kComma);
  enum Read { Text, Integer, Float, Date };
  const struct {
    size_t row;
    const char* column;
    Read read;
    std::variant<std::string, int32_t, double, DateTime>
        expected;  // a string names an error kind for non-text
  } cases[] = {
      {0, "t", Text, std::string("7")},
      {0, "t", Integer, 7},
      {0, "t", Float, 7.0},
      {1, "t", Float, 2.5},
      {1, "t", Integer, std::string("EConvertError")},
      {2, "t", Integer, std::string("EConvertError")},
      {2, "t", Float, std::string("EConvertError")},
      {0, "t", Date, std::string("EConvertError")},
      {0, "d", Date, DateTime{2022, 1, 5, 14, 3, 9, 0}},
      {2, "d", Date, std::string("EConvertError")},
      {0, "f", Text, std::string("12,5")},
      {0, "f", Integer, 12},  // halves go to the even neighbour
      {1, "f", Integer, 2},
      {2, "f", Integer, 4},
      {0, "f", Float, 12.5},
      {0, "f", Date, std::string("EConvertError")},
      {0, "b", Text, std::string("True")},
      {1, "b", Text, std::string("False")},
      {2, "b", Text, std::string("")},
      {0, "b", Integer, 1},
      {1, "b", Integer, 0},
      {2, "b", Integer, 0},
      {0, "b", Float, std::string("EConvertError")},
      {0, "b", Date, std::string("EConvertError")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " row " + std::to_string(c.row) + " read " + std::to_string(c.read));
    // The four results share one variant type so that one comparison serves them all. Variants are
    // equal only when they hold the same alternative, so an integer 7 does not pass for the double
    // 7.0.
    const auto read = [&]() -> std::variant<std::string, int32_t, double, DateTime> {
      switch (c.read) {
        case Text:
          return rows.AsText(c.row, c.column);
        case Integer:
          return rows.AsInteger(c.row, c.column);
        case Float:
          return rows.AsFloat(c.row, c.column);
        case Date:
          return rows.AsDateTime(c.row, c.column);
      }
      return std::string();
    };
    // For a Text read the expected string is the value itself, so it must not be taken for an
    // error kind.
    if (c.read != Text && std::holds_alternative<std::string>(c.expected)) {
      const auto error = ErrorOf(read);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->Kind(), std::get<std::string>(c.expected));
    } else {
      EXPECT_EQ(read(), c.expected);
    }
  }
}

TEST(LoadedRows, NullsReadAsTheTableSays) {
  // The second object lacks every member; the first fixes a Text, a Float and a Boolean column.
  const LoadedRows rows = ImportRows(R"([{"t": "x", "f": 1, "b": true}, {"other": 1}])", kComma);
  // The unknown member "other" is what makes the second object a row at all. Its nulls read as ""
  // from every kind, but as a number only where the kind allows it: Float gives 0, Boolean gives 0
  // as an integer and an error as a float, and Text gives an error.
  EXPECT_EQ(rows.AsText(1, "t"), "");
  EXPECT_EQ(rows.AsText(1, "f"), "");
  EXPECT_EQ(rows.AsText(1, "b"), "");
  EXPECT_EQ(rows.AsInteger(1, "f"), 0);
  EXPECT_EQ(rows.AsInteger(1, "b"), 0);
  EXPECT_EQ(rows.AsFloat(1, "f"), 0.0);
  EXPECT_EQ(ErrorKind([&] { rows.AsInteger(1, "t"); }), "EConvertError");
  EXPECT_EQ(ErrorKind([&] { rows.AsFloat(1, "t"); }), "EConvertError");
  EXPECT_EQ(ErrorKind([&] { rows.AsDateTime(1, "t"); }), "EConvertError");
  EXPECT_EQ(ErrorKind([&] { rows.AsDateTime(1, "f"); }), "EConvertError");
  EXPECT_EQ(ErrorKind([&] { rows.AsFloat(1, "b"); }), "EConvertError");
}

TEST(LoadedRows, IntegersBeyond32BitsAreErrorsNotWrapped) {
  const LoadedRows rows =
      ImportRows(R"([{"n": 1e10}, {"n": 2147483647}, {"n": -2147483648}, {"n": 2147483648}, {"n": -2.5}])");
  EXPECT_EQ(ErrorKind([&] { rows.AsInteger(0, "n"); }), "EConvertError");
  EXPECT_EQ(rows.AsInteger(1, "n"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the negated literal would
  // have a wider type.
  EXPECT_EQ(rows.AsInteger(2, "n"), -2147483647 - 1);
  EXPECT_EQ(ErrorKind([&] { rows.AsInteger(3, "n"); }), "EConvertError");
  EXPECT_EQ(rows.AsInteger(4, "n"), -2);
}

TEST(LoadedRows, ReadsUseTheRegionOfTheImport) {
  const char* text = R"([{"f": 2.5, "t": "2.5"}])";
  const LoadedRows comma = ImportRows(text, kComma);
  const LoadedRows point = ImportRows(text, kPoint);
  // The imported number is the same in both; the separator is applied when it is read as text. The
  // reads take no settings, so the rows must keep those of their import.
  EXPECT_EQ(comma.AsText(0, "f"), "2,5");
  EXPECT_EQ(point.AsText(0, "f"), "2.5");
  // A text column is read with the regional separator alone.
  EXPECT_EQ(ErrorKind([&] { comma.AsFloat(0, "t"); }), "EConvertError");
  EXPECT_EQ(point.AsFloat(0, "t"), 2.5);
}

TEST(LoadedRows, UnknownNamesAndRowsAreErrors) {
  const LoadedRows rows = ImportRows(R"({"a": "x"})", kComma);
  const auto unknown = ErrorOf([&] { rows.AsText(0, "b"); });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Kind(), "EDatabaseError");
  EXPECT_STREQ(unknown->what(), "Field 'b' not found");
  EXPECT_EQ(ErrorKind([&] { rows.AsText(1, "a"); }), "EDatabaseError");
  // A load without columns still answers a read by name with an error of the same kind.
  EXPECT_EQ(ErrorKind([&] { ImportRows("[]").AsText(0, "a"); }), "EDatabaseError");
}

}  // namespace
}  // namespace korvanta
