#include "common/Formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/Error.h"
#include "common/Regional.h"

namespace korvanta {
namespace {

RegionalSettings WithPoint() {
  RegionalSettings regional = RegionalSettings::Brazilian();
  regional.decimal_separator = '.';
  return regional;
}

RegionalSettings YearFirstWithDashes() {
  RegionalSettings regional = RegionalSettings::Brazilian();
  regional.date_separator = '-';
  regional.date_order = DateOrder::YMD;
  regional.time_separator = '.';
  regional.short_date_format = "%Y-%m-%d";
  regional.long_time_format = "%H.%M.%S";
  return regional;
}

// The message a call throws as ConvertError, or "" when it returns.
template <typename Call>
std::string ConvertMessage(Call call) {
  try {
    call();
  } catch (const ConvertError& error) {
    return error.what();
  }
  return "";
}

TEST(GeneralForm, WritesUpToFifteenSignificantDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1234, "1234"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-12.5, "-12.5"},
      {1e20, "1E20"},
      {-1e20, "-1E20"},
      {1.5e-6, "1.5E-6"},
      {-2.5e-7, "-2.5E-7"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {123456789012345, "123456789012345"},
      {1234567890123456, "1.23456789012346E15"},
      {999999999999999.9, "1E15"},  // rounding to 15 digits carries into a new digit
      {1e15, "1E15"},
      {123456789.123456789, "123456789.123457"},
      {1.0 / 3, "0.333333333333333"},
      {-2.0 / 3, "-0.666666666666667"},
      {0.1 + 0.2, "0.3"},
      {100, "100"},
      {0.0, "0"},
      {-0.0, "0"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGeneral(c.value), c.text) << "value " << c.value;
  }
}

TEST(GeneralForm, UsesTheGivenDecimalSeparatorAndAppends) {
  EXPECT_EQ(FormatGeneral(12.5, ','), "12,5");
  EXPECT_EQ(FormatGeneral(1.5e-6, ','), "1,5E-6");
  std::string out = "[";
  AppendGeneral(out, 2.25);
  EXPECT_EQ(out, "[2.25");
}

TEST(GeneralForm, RefusesValuesThatAreNotFinite) {
  EXPECT_THROW(FormatGeneral(std::numeric_limits<double>::quiet_NaN()), ConvertError);
  EXPECT_THROW(FormatGeneral(std::numeric_limits<double>::infinity()), ConvertError);
  EXPECT_THROW(FormatGeneral(-std::numeric_limits<double>::infinity()), ConvertError);
}

TEST(Currency, RoundsToFourDecimalsAndKeepsAtLeastTwo) {
  const struct {
    double value;
    const char* comma;
  } cases[] = {
      {12.5, "12,50"},
      {12.3456, "12,3456"},
      {12.34567, "12,3457"},
      {12.34565, "12,3457"},
      {-12.34565, "-12,3457"},
      {1.005, "1,005"},
      {0, "0,00"},
      {-0.0, "0,00"},
      {-0.00001, "0,00"},
      {0.00005, "0,0001"},
      {-0.00005, "-0,0001"},
      {0.00004, "0,00"},
      {9.99995, "10,00"},
      {-3, "-3,00"},
      {0.5, "0,50"},
      {1234567.891, "1234567,891"},
      {1e20, "100000000000000000000,00"},
  };
  const RegionalSettings comma = RegionalSettings::Brazilian();
  const RegionalSettings point = WithPoint();
  for (const auto& c : cases) {
    std::string out;
    AppendCurrency(out, c.value, comma);
    EXPECT_EQ(out, c.comma) << "value " << c.value;
    std::string expected_point = c.comma;
    expected_point[expected_point.find(',')] = '.';
    out.clear();
    AppendCurrency(out, c.value, point);
    EXPECT_EQ(out, expected_point) << "value " << c.value;
  }
}

TEST(Dates, DatePatternUsesTheRegionalDateSeparator) {
  const DateTime value{2022, 1, 5, 14, 3, 9, 120};
  std::string out;
  AppendDatePattern(out, value, "DD/MM/YYYY", RegionalSettings::Brazilian());
  EXPECT_EQ(out, "05/01/2022");
  out.clear();
  AppendDatePattern(out, value, "DD/MM/YYYY", YearFirstWithDashes());
  EXPECT_EQ(out, "05-01-2022");
  out.clear();
  AppendDatePattern(out, value, "YYYY.MM.DD (YY)", RegionalSettings::Brazilian());
  EXPECT_EQ(out, "2022.01.05 (22)");
  out.clear();
  AppendDatePattern(out, DateTime{987, 12, 31}, "DD/MM/YYYY", RegionalSettings::Brazilian());
  EXPECT_EQ(out, "31/12/0987");
}

TEST(Dates, TimeAndIsoForms) {
  const DateTime value{2022, 1, 5, 14, 3, 9, 120};
  std::string out;
  AppendTime(out, value, RegionalSettings::Brazilian());
  EXPECT_EQ(out, "14:03:09.120");
  out.clear();
  AppendTime(out, DateTime{2022, 1, 5, 0, 0, 0, 7}, YearFirstWithDashes());
  EXPECT_EQ(out, "00.00.00.007");
  out.clear();
  AppendIsoDateTime(out, value);
  EXPECT_EQ(out, "2022-01-05T14:03:09.120Z");
  EXPECT_EQ(IsoDate(value), "2022-01-05");
  EXPECT_EQ(IsoTimestamp(value), "2022-01-05 14:03:09.120");
}

TEST(Dates, ShortDateAndLongTimeFollowTheRegionalPatterns) {
  const DateTime afternoon{2026, 12, 5, 14, 3, 9, 0};
  EXPECT_EQ(FormatShortDate(afternoon, RegionalSettings::Brazilian()), "05/12/2026");
  EXPECT_EQ(FormatLongTime(afternoon, RegionalSettings::Brazilian()), "14:03:09");
  EXPECT_EQ(FormatShortDate(afternoon, YearFirstWithDashes()), "2026-12-05");
  EXPECT_EQ(FormatLongTime(afternoon, YearFirstWithDashes()), "14.03.09");

  RegionalSettings other = RegionalSettings::Brazilian();
  const struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"%D", "12/05/26"},          {"%F", "2026-12-05"}, {"%e.%m.%y", " 5.12.26"},
      {"%T", "14:03:09"},          {"%R", "14:03"},      {"%I:%M %p", "02:03 PM"},
      {"%-d/%-m/%Y", "5/12/2026"}, {"100%%", "100%"},    {"%a %b", "Sat Dec"},
  };
  for (const auto& c : cases) {
    other.short_date_format = c.pattern;
    EXPECT_EQ(FormatShortDate(afternoon, other), c.text) << c.pattern;
  }
  other.long_time_format = "%I:%M:%S %p";
  EXPECT_EQ(FormatLongTime(DateTime{2026, 1, 1, 0, 5, 0, 0}, other), "12:05:00 AM");
}

TEST(Parsing, IntegersTakeAnOptionalSignAndDigitsWithin32Bits) {
  const struct {
    const char* text;
    int32_t value;
  } valid[] = {
      {"7", 7}, {"-7", -7}, {"+7", 7}, {"007", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
  for (const auto& c : valid)
    EXPECT_EQ(ParseInteger(c.text), c.value) << c.text;

  for (const char* text : {"", "-", "+", "7a", "a7", " 7", "7 ", "1.5", "2147483648", "-2147483649", "--7",
                           "+-7", "99999999999999999999", "0x10"}) {
    EXPECT_EQ(ConvertMessage([&] { ParseInteger(text); }),
              "'" + std::string(text) + "' is not a valid integer value");
  }
}

TEST(Parsing, FloatsAcceptOnlyTheGivenDecimalSeparator) {
  const struct {
    const char* text;
    char separator;
    double value;
  } valid[] = {
      {"2,5", ',', 2.5},
      {"2.5", '.', 2.5},
      {"-2,5", ',', -2.5},
      {"+12", ',', 12},
      {" 12,5 ", ',', 12.5},
      {"1E3", ',', 1000},
      {"1,5e-3", ',', 0.0015},
      {",5", ',', 0.5},
      {"5,", ',', 5},
      {"0,1", ',', 0.1},
      {"1e-400", '.', 0},
      {"123456789012345678", '.', 123456789012345678.0},
      {"0,0000000000000000000000000000000000000000000000000000000000000000000001", ',', 1e-70},
  };
  for (const auto& c : valid)
    EXPECT_EQ(ParseFloat(c.text, c.separator), c.value) << c.text;

  const struct {
    const char* text;
    char separator;
  } invalid[] = {
      {"2.5", ','}, {"2,5", '.'},  {"", ','},      {" ", ','},     {"1,2,3", ','},
      {"1e", ','},  {"e3", ','},   {"abc", ','},   {"1 000", ','}, {"inf", '.'},
      {"nan", '.'}, {"0x10", '.'}, {"1e400", '.'}, {"--1", '.'},   {",", ','},
  };
  for (const auto& c : invalid) {
    EXPECT_EQ(ConvertMessage([&] { ParseFloat(c.text, c.separator); }),
              "'" + std::string(c.text) + "' is not a valid floating point value");
  }
}

TEST(Parsing, DateTimesFollowTheRegionalShortDate) {
  const RegionalSettings brazilian = RegionalSettings::Brazilian();
  const struct {
    const char* text;
    DateTime value;
  } valid[] = {
      {"05/01/2022", {2022, 1, 5}},
      {"5/1/2022", {2022, 1, 5}},
      {"29/02/2024", {2024, 2, 29}},
      {"05/01/22", {2022, 1, 5}},
      {"05/01/49", {2049, 1, 5}},
      {"05/01/50", {1950, 1, 5}},
      {"05/01/2022 14:03", {2022, 1, 5, 14, 3, 0, 0}},
      {"05/01/2022  14:03:09", {2022, 1, 5, 14, 3, 9, 0}},
      {"05/01/2022 14:03:09.120", {2022, 1, 5, 14, 3, 9, 120}},
      {"05/01/2022 4:3:9.5", {2022, 1, 5, 4, 3, 9, 500}},
      {"31/12/2022 23:59:59.999", {2022, 12, 31, 23, 59, 59, 999}},
  };
  for (const auto& c : valid)
    EXPECT_EQ(ParseDateTime(c.text, brazilian), c.value) << c.text;

  for (const char* text :
       {"", "31/02/2022", "29/02/2023", "00/01/2022", "05/13/2022", "05/01/202", "05/01/20222", "05-01-2022",
        "2022-01-05", "05/01", "05/01/2022 24:00", "05/01/2022 14:60", "05/01/2022 14", "05/01/2022 14:03:61",
        "05/01/2022T14:03", "05/01/2022 14:03x", "x05/01/2022", "05/01/2022 14:03:09."}) {
    EXPECT_EQ(ConvertMessage([&] { ParseDateTime(text, brazilian); }),
              "'" + std::string(text) + "' is not a valid date and time");
  }
}

TEST(Parsing, DateTimesInOtherOrdersAndSeparators) {
  EXPECT_EQ(ParseDateTime("2022-01-05 14.03.09", YearFirstWithDashes()), (DateTime{2022, 1, 5, 14, 3, 9, 0}));
  EXPECT_THROW(ParseDateTime("05/01/2022", YearFirstWithDashes()), ConvertError);
  RegionalSettings month_first = RegionalSettings::Brazilian();
  month_first.date_order = DateOrder::MDY;
  EXPECT_EQ(ParseDateTime("01/05/2022", month_first), (DateTime{2022, 1, 5}));
  EXPECT_THROW(ParseDateTime("13/05/2022", month_first), ConvertError);
}

TEST(Rounding, RoundsHalvesToEvenAndTruncatesTowardZero) {
  const struct {
    double value;
    int32_t rounded;
    int32_t truncated;
  } cases[] = {
      {0.5, 0, 0},
      {1.5, 2, 1},
      {2.5, 2, 2},
      {-2.5, -2, -2},
      {-1.5, -2, -1},
      {2.4999, 2, 2},
      {2.5001, 3, 2},
      {7.9, 8, 7},
      {-7.9, -8, -7},
      {12, 12, 12},
      {-0.4, 0, 0},
      {2147483647.4, 2147483647, 2147483647},
      {-2147483648.0, INT32_MIN, INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundToInt32(c.value), c.rounded) << c.value;
    EXPECT_EQ(TruncateToInt32(c.value), c.truncated) << c.value;
  }
  for (const double value : {2147483648.0, -2147483649.0, 1e20, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(RoundToInt32(value), ConvertError) << value;
    EXPECT_THROW(TruncateToInt32(value), ConvertError) << value;
  }
  EXPECT_THROW(RoundToInt32(2147483647.5), ConvertError);
  EXPECT_EQ(TruncateToInt32(2147483647.5), 2147483647);
  EXPECT_EQ(TruncateToInt32(-2147483648.9), INT32_MIN);
}

TEST(Regional, ReadsAnInstalledLocale) {
  const RegionalSettings c = RegionalSettings::FromLocale("C");
  EXPECT_EQ(c.decimal_separator, '.');
  EXPECT_EQ(c.date_separator, '/');
  EXPECT_EQ(c.time_separator, ':');
  EXPECT_EQ(c.date_order, DateOrder::MDY);
  EXPECT_EQ(c.short_date_format, "%m/%d/%y");
  EXPECT_EQ(c.long_time_format, "%H:%M:%S");
  EXPECT_EQ(ParseDateTime("01/05/22", c), (DateTime{2022, 1, 5}));
}

TEST(Regional, RefusesAnUnknownLocale) {
  try {
    RegionalSettings::FromLocale("xx_NOWHERE.UTF-8");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.Kind(), "ELocaleError");
    EXPECT_NE(std::string(error.what()).find("xx_NOWHERE.UTF-8"), std::string::npos);
  }
}

TEST(Regional, LocalNowIsAValidDateTime) {
  const DateTime now = LocalNow();
  EXPECT_GE(now.year, 2020);
  // Written as the server writes a date and time and read back, it is the same instant to the second.
  const std::string text = FormatShortDate(now, RegionalSettings::Brazilian()) + " " +
                           FormatLongTime(now, RegionalSettings::Brazilian());
  DateTime whole_seconds = now;
  whole_seconds.millisecond = 0;
  EXPECT_EQ(ParseDateTime(text, RegionalSettings::Brazilian()), whole_seconds) << text;
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

}  // namespace
}  // namespace korvanta
