/*
 * Converts numbers, dates and times to and from text, with the separators and date order of the
 * regional settings where a function takes them. The Append functions add to the caller's string,
 * and several Format and Iso functions merely wrap them. Doubles go through std::to_chars and are
 * split into a Decimal, from which the digits are laid out by hand, so the process locale plays no
 * part. The parsers check the whole text and raise ConvertError, quoting it, when anything is left
 * over or out of range. Apart from one C locale object created on first use, no state is kept.
 */
#include "common/Formats.h"

#include <locale.h>
#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/Error.h"
#include "common/Text.h"

namespace korvanta {

namespace {

// The digits of a double in decimal scientific form: value = 0.d1d2d3... * 10^(exponent + 1), that is,
// the first digit stands at the power `exponent`. `digits` has no trailing zeros and at least one digit.
struct Decimal {
  bool negative = false;
  std::array<char, 24> digits{};
  int count = 0;
  int exponent = 0;
};

// Splits the output of std::to_chars in scientific form ("-1.2345e+01") into digits and exponent.
Decimal ReadScientific(const char* first, const char* last) {
  // The input must come from a finite value. "1.25000000000000e+01" gives the digits 1, 2, 5 with
  // exponent 1.
  Decimal decimal;
  const char* p = first;
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[static_cast<size_t>(decimal.count++)] = *p;
  }
  // to_chars writes a sign after the e even for positive exponents, so exactly two characters are
  // passed over.
  ++p;  // 'e'
  const bool negative_exponent = (*p == '-');
  ++p;  // sign
  int exponent = 0;
  for (; p != last; ++p)
    exponent = exponent * 10 + (*p - '0');
  decimal.exponent = negative_exponent ? -exponent : exponent;
  // Stops at one digit, so that zero keeps its single 0.
  while (decimal.count > 1 && decimal.digits[static_cast<size_t>(decimal.count - 1)] == '0')
    --decimal.count;
  return decimal;
}

void AppendUnsigned(std::string& out, uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// printf "%.Nd": at least `width` digits, a minus before them for negative values.
void AppendPadded(std::string& out, int value, int width) {
  char buffer[16];
  // Widened before the sign is turned, because the negative of the smallest int does not fit an
  // int.
  uint64_t magnitude =
      value < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  const int length = static_cast<int>(result.ptr - buffer);
  if (value < 0) out += '-';
  // The zeros go between the minus and the digits: -5 at width 2 gives "-05".
  if (length < width) out.append(static_cast<size_t>(width - length), '0');
  out.append(buffer, result.ptr);
}

void AppendTwoDigits(std::string& out, int value) {
  AppendPadded(out, value, 2);
}

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

[[noreturn]] void ThrowNotInteger(double value) {
  // FormatGeneral itself throws on infinities and NaN, so those get their text separately.
  const std::string text = std::isfinite(value) ? FormatGeneral(value) : NonFiniteText(value);
  throw ConvertError("'" + text + "' is not a valid integer value");
}

// Takes the value already rounded or truncated, and the original only to quote it in the error.
// Written as a negated condition, the test also turns away NaN, for which every comparison is
// false.
int32_t CheckedInt32(double whole, double original) {
  // Both bounds are exact doubles; a whole value between them fits.
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) ThrowNotInteger(original);
  return static_cast<int32_t>(whole);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads 1..max_digits decimal digits at `pos`; returns the number of digits read (0 when none).
int ReadNumber(std::string_view text, size_t& pos, int max_digits, int& value) {
  int digits = 0;
  value = 0;
  // Stops after max_digits even if more digits follow; the caller then meets the surplus digit
  // where it expects a separator or the end. The callers ask for at most four, so the value cannot
  // overflow.
  while (pos < text.size() && IsDigit(text[pos]) && digits < max_digits) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits;
}

// The broken-down time strftime reads, with the day of the week and of the year filled in for the
// conversions that name them (%a, %j, %U ...).
struct tm ToTm(const DateTime& value) {
  struct tm result {};
  result.tm_year = value.year - 1900;
  result.tm_mon = value.month - 1;
  result.tm_mday = value.day;
  result.tm_hour = value.hour;
  result.tm_min = value.minute;
  result.tm_sec = value.second;
  result.tm_isdst = -1;
  const int64_t days = DaysFromCivil(value.year, value.month, value.day);
  // The remainder is negative for days before 1970, hence the added 7: day -1 gives -1 + 7 + 4 =
  // 10, and 10 % 7 = 3, a Wednesday.
  result.tm_wday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  result.tm_yday = static_cast<int>(days - DaysFromCivil(value.year, 1, 1));
  return result;
}

// A strftime pattern of the regional settings (a locale's short date or long time, a dozen characters),
// written in the C locale ("Sat Dec", "PM") whatever locale the process runs under.
std::string FormatPattern(const DateTime& value, const std::string& pattern) {
  // Created once, on the first call, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const struct tm parts = ToTm(value);
  char text[256];
  // strftime_l returns 0 when the text does not fit the buffer, and the result is then an empty
  // string.
  return std::string(text, strftime_l(text, sizeof text, pattern.c_str(), &parts, c_locale));
}

// "2022-01-05"
void AppendIsoDate(std::string& out, const DateTime& value) {
  AppendPadded(out, value.year, 4);
  out += '-';
  AppendTwoDigits(out, value.month);
  out += '-';
  AppendTwoDigits(out, value.day);
}

// "2022-01-05<separator>14:03:09.120"
void AppendIso(std::string& out, const DateTime& value, char separator) {
  AppendIsoDate(out, value);
  out += separator;
  AppendTwoDigits(out, value.hour);
  out += ':';
  AppendTwoDigits(out, value.minute);
  out += ':';
  AppendTwoDigits(out, value.second);
  out += '.';
  AppendPadded(out, value.millisecond, 3);
}

}  // namespace

// Writes up to 15 significant digits without trailing zeros, choosing between integer, fixed-point
// and scientific form by the size of the value.
void AppendGeneral(std::string& out, double value, char decimal_separator) {
  if (!std::isfinite(value)) {
    throw ConvertError("'" + NonFiniteText(value) + "' is not a valid floating point value");
  }
  // Negative zero compares equal to 0 too, so it is written without a minus.
  if (value == 0) {
    out += '0';
    return;
  }
  // Whole values of up to 15 digits are exact: write them as integers.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    if (value < 0) out += '-';
    AppendUnsigned(out, static_cast<uint64_t>(std::fabs(value)));
    return;
  }
  char buffer[40];
  // One digit before the point and 14 after it make 15 significant digits. This hides binary
  // noise: 0.1 + 0.2 comes out as 3.00000000000000e-01 and is written as 0.3.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  const Decimal decimal = ReadScientific(buffer, result.ptr);
  const char* digits = decimal.digits.data();
  const int count = decimal.count;
  const int exponent = decimal.exponent;
  if (decimal.negative) out += '-';

  // Scientific form starts at 10^15 and below 10^-5: 1.5e20 gives "1.5E20" and 0.000001 gives
  // "1E-6", while 0.00001 still takes the fixed form below.
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (count > 1) {
      out += decimal_separator;
      out.append(digits + 1, static_cast<size_t>(count - 1));
    }
    out += 'E';
    if (exponent < 0) out += '-';
    AppendUnsigned(out, static_cast<uint64_t>(std::abs(exponent)));
    return;
  }
  // The exponent tells how many zeros follow the separator: 0.00123 has exponent -3, so two zeros
  // stand before 123.
  if (exponent < 0) {
    out += '0';
    out += decimal_separator;
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<size_t>(count));
    return;
  }
  const int integer_digits = exponent + 1;
  // Rounding to 15 digits can leave no fraction, and then no separator is written:
  // 123456789012345.75 becomes 123456789012346. Trailing zeros dropped from the digits are put
  // back.
  if (count <= integer_digits) {
    out.append(digits, static_cast<size_t>(count));
    out.append(static_cast<size_t>(integer_digits - count), '0');
    return;
  }
  // 1234.5 has the digits 12345 and exponent 3, so four digits go before the separator and one
  // after it.
  out.append(digits, static_cast<size_t>(integer_digits));
  out += decimal_separator;
  out.append(digits + integer_digits, static_cast<size_t>(count - integer_digits));
}

std::string FormatGeneral(double value, char decimal_separator) {
  std::string out;
  AppendGeneral(out, value, decimal_separator);
  return out;
}

// Rounds to four decimals and writes at least two, with the regional decimal separator and no
// thousands separator or currency sign.
void AppendCurrency(std::string& out, double value, const RegionalSettings& regional) {
  if (!std::isfinite(value)) {
    throw ConvertError("'" + NonFiniteText(value) + "' is not a valid floating point value");
  }
  // Round the shortest decimal text of the value, not its binary form, so that 12.3456 stays 12.3456 and
  // 1.00005 rounds up like it reads.
  char buffer[40];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const Decimal decimal = ReadScientific(buffer, result.ptr);

  // The fixed-point digits down to the fourth decimal: 10^exponent ... 10^-4.
  const int kept = decimal.exponent + 5;  // digits kept before rounding
  std::string fixed;                      // digits of the value * 10^4, most significant first
  if (kept > 0) {
    fixed.reserve(static_cast<size_t>(kept) + 1);
    for (int i = 0; i < kept; ++i)
      fixed += i < decimal.count ? decimal.digits[static_cast<size_t>(i)] : '0';
    if (kept < decimal.count && decimal.digits[static_cast<size_t>(kept)] >= '5') {
      // Half away from zero: propagate the carry.
      int i = kept - 1;
      for (; i >= 0 && fixed[static_cast<size_t>(i)] == '9'; --i)
        fixed[static_cast<size_t>(i)] = '0';
      // The carry ran through all the digits, so the number grows by one place: 9.99999 keeps
      // "99999", turns to "00000" and becomes "100000", written as 10.00.
      if (i < 0) {
        fixed.insert(fixed.begin(), '1');
      } else {
        ++fixed[static_cast<size_t>(i)];
      }
    }
  } else if (kept == 0 && decimal.digits[0] >= '5') {
    // With nothing kept, the first digit alone decides: 0.00005 rounds up to 0.0001.
    fixed = "1";
  }
  if (value == 0) fixed.clear();
  // At least one integer digit and four decimals.
  if (fixed.size() < 5) fixed.insert(0, 5 - fixed.size(), '0');
  // Checked after rounding, so that -0.00001 is written as 0.00 without a minus.
  const bool is_zero = fixed.find_first_not_of('0') == std::string::npos;
  if (decimal.negative && !is_zero) out += '-';
  const size_t integer_digits = fixed.size() - 4;
  out.append(fixed, 0, integer_digits);
  out += regional.decimal_separator;
  size_t decimals = 4;
  // Drops zeros in the third and fourth decimal only: 12.3400 gives 12.34 and 12.3450 gives
  // 12.345.
  while (decimals > 2 && fixed[integer_digits + decimals - 1] == '0')
    --decimals;
  out.append(fixed, integer_digits, decimals);
}

void AppendDatePattern(std::string& out, const DateTime& value, std::string_view pattern,
                       const RegionalSettings& regional) {
  size_t i = 0;
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    // The four-letter year has to be tried before the two-letter one, which would otherwise match
    // twice and write the short year two times.
    if (rest.starts_with("YYYY")) {
      AppendPadded(out, value.year, 4);
      i += 4;
    } else if (rest.starts_with("YY")) {
      // The second remainder keeps the result within 0 to 99 for negative years as well.
      AppendTwoDigits(out, ((value.year % 100) + 100) % 100);
      i += 2;
    } else if (rest.starts_with("DD")) {
      AppendTwoDigits(out, value.day);
      i += 2;
    } else if (rest.starts_with("MM")) {
      AppendTwoDigits(out, value.month);
      i += 2;
    } else {
      // A slash stands for the regional date separator, and other characters are copied as they
      // are. With "-" as separator, "DD/MM/YYYY" gives "05-01-2022".
      out += pattern[i] == '/' ? regional.date_separator : pattern[i];
      ++i;
    }
  }
}

void AppendTime(std::string& out, const DateTime& value, const RegionalSettings& regional) {
  AppendTwoDigits(out, value.hour);
  out += regional.time_separator;
  AppendTwoDigits(out, value.minute);
  out += regional.time_separator;
  AppendTwoDigits(out, value.second);
  // The milliseconds follow a point whatever the regional decimal separator is.
  out += '.';
  AppendPadded(out, value.millisecond, 3);
}

void AppendIsoDateTime(std::string& out, const DateTime& value) {
  AppendIso(out, value, 'T');
  out += 'Z';
}

std::string FormatShortDate(const DateTime& value, const RegionalSettings& regional) {
  return FormatPattern(value, regional.short_date_format);
}

std::string FormatLongTime(const DateTime& value, const RegionalSettings& regional) {
  return FormatPattern(value, regional.long_time_format);
}

// Accepts one optional sign followed by digits up to the end. Blanks are not trimmed, so " 7"
// fails while "+7" gives 7.
int32_t ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t magnitude = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars takes a leading minus of its own: only digits may follow the one sign read above.
  const bool valid = !digits.empty() && IsDigit(digits.front()) && result.ec == std::errc() &&
                     result.ptr == digits.data() + digits.size();
  // The 64-bit magnitude lets "-2147483648" through, whose digits alone exceed the int32 range;
  // "2147483648" is refused by the check below.
  const int64_t number = negative ? -magnitude : magnitude;
  if (!valid || number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    throw ConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return static_cast<int32_t>(number);
}

double ParseFloat(std::string_view text, char decimal_separator) {
  auto fail = [&]() -> double {
    throw ConvertError("'" + std::string(text) + "' is not a valid floating point value");
  };
  const std::string_view trimmed = TrimAsciiWhitespace(text);
  // Check the form here (optional sign, digits with at most one decimal separator, optional exponent), then
  // hand the same characters, with a point as separator, to from_chars for a correctly rounded value.
  std::array<char, 64> small{};
  std::string large;
  char* copy = small.data();
  // Each character read adds at most one to the copy, so a buffer as long as the trimmed text is
  // enough. Only texts over 64 characters need the heap.
  if (trimmed.size() > small.size()) {
    large.resize(trimmed.size());
    copy = large.data();
  }
  size_t length = 0;
  size_t pos = 0;
  bool negative = false;
  // The sign is kept out of the copy, because from_chars does not accept a leading plus, and is
  // applied to the result at the end.
  if (pos < trimmed.size() && (trimmed[pos] == '+' || trimmed[pos] == '-')) {
    negative = trimmed[pos] == '-';
    ++pos;
  }
  int mantissa_digits = 0;
  int integer_digits = 0;
  int first_nonzero = -1;  // index of the first non-zero mantissa digit
  bool seen_separator = false;
  for (; pos < trimmed.size(); ++pos) {
    const char c = trimmed[pos];
    if (IsDigit(c)) {
      if (c != '0' && first_nonzero < 0) first_nonzero = mantissa_digits;
      ++mantissa_digits;
      if (!seen_separator) ++integer_digits;
      copy[length++] = c;
    } else if (c == decimal_separator && !seen_separator) {
      seen_separator = true;
      copy[length++] = '.';
    } else {
      break;
    }
  }
  // One digit on either side of the separator is enough: "5." and ".5" pass, while an empty text,
  // a lone sign or a lone separator fails.
  if (mantissa_digits == 0) return fail();
  int exponent = 0;
  if (pos < trimmed.size() && (trimmed[pos] == 'e' || trimmed[pos] == 'E')) {
    copy[length++] = 'e';
    ++pos;
    bool negative_exponent = false;
    if (pos < trimmed.size() && (trimmed[pos] == '+' || trimmed[pos] == '-')) {
      negative_exponent = trimmed[pos] == '-';
      copy[length++] = trimmed[pos++];
    }
    const size_t exponent_start = pos;
    while (pos < trimmed.size() && IsDigit(trimmed[pos])) {
      // The counter stops growing once it reaches 100000, so a very long exponent cannot overflow
      // it. The digits are still copied in full for from_chars.
      if (exponent < 100000) exponent = exponent * 10 + (trimmed[pos] - '0');
      copy[length++] = trimmed[pos++];
    }
    if (pos == exponent_start) return fail();
    if (negative_exponent) exponent = -exponent;
  }
  if (pos != trimmed.size()) return fail();

  double value = 0;
  const auto result = std::from_chars(copy, copy + length, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Below the smallest double reads as zero; beyond the largest is an error.
    const int magnitude = integer_digits - 1 - first_nonzero + exponent;
    if (first_nonzero < 0 || magnitude < 0) return negative ? -0.0 : 0.0;
    return fail();
  }
  if (result.ec != std::errc() || result.ptr != copy + length) return fail();
  return negative ? -value : value;
}

// Reads a date in the regional order, optionally followed by a time of day. Blanks around the text
// are ignored.
DateTime ParseDateTime(std::string_view text, const RegionalSettings& regional) {
  auto fail = [&]() -> DateTime {
    throw ConvertError("'" + std::string(text) + "' is not a valid date and time");
  };
  const std::string_view s = TrimAsciiWhitespace(text);
  size_t pos = 0;
  int fields[3] = {0, 0, 0};
  int year_digits = 0;
  const int year_index = regional.date_order == DateOrder::YMD ? 0 : 2;
  for (int f = 0; f < 3; ++f) {
    if (f > 0) {
      if (pos >= s.size() || s[pos] != regional.date_separator) return fail();
      ++pos;
    }
    // Day and month may have one or two digits, so "5/1/2022" is accepted; the year needs exactly
    // two or four.
    const int digits = ReadNumber(s, pos, f == year_index ? 4 : 2, fields[f]);
    if (f == year_index) {
      if (digits != 2 && digits != 4) return fail();
      year_digits = digits;
    } else if (digits == 0) {
      return fail();
    }
  }
  DateTime value;
  switch (regional.date_order) {
    case DateOrder::DMY:
      value.day = fields[0];
      value.month = fields[1];
      value.year = fields[2];
      break;
    case DateOrder::MDY:
      value.month = fields[0];
      value.day = fields[1];
      value.year = fields[2];
      break;
    case DateOrder::YMD:
      value.year = fields[0];
      value.month = fields[1];
      value.day = fields[2];
      break;
  }
  // Two-digit years from 00 to 49 fall in 2000 to 2049, and 50 to 99 in 1950 to 1999.
  if (year_digits == 2) value.year += value.year < 50 ? 2000 : 1900;
  // The month is tested before DaysInMonth is called, since that function uses it as a table
  // index.
  if (value.year < 1 || value.month < 1 || value.month > 12 || value.day < 1 ||
      value.day > DaysInMonth(value.year, value.month)) {
    return fail();
  }

  // A text that ends after the date leaves the time at midnight.
  if (pos < s.size()) {
    // Blanks, then hh:nn[:ss[.zzz]].
    const size_t blanks_start = pos;
    while (pos < s.size() && IsAsciiWhitespace(s[pos]))
      ++pos;
    if (pos == blanks_start) return fail();
    if (ReadNumber(s, pos, 2, value.hour) == 0) return fail();
    if (pos >= s.size() || s[pos] != regional.time_separator) return fail();
    ++pos;
    if (ReadNumber(s, pos, 2, value.minute) == 0) return fail();
    // Seconds may be left out, and a fraction is read only after seconds.
    if (pos < s.size() && s[pos] == regional.time_separator) {
      ++pos;
      if (ReadNumber(s, pos, 2, value.second) == 0) return fail();
      if (pos < s.size() && (s[pos] == '.' || s[pos] == regional.decimal_separator)) {
        ++pos;
        const size_t start = pos;
        // At most three digits are taken, so a fourth one is left over and fails the end check
        // below. ".05" reads as 5 and is scaled to 50 milliseconds.
        const int digits = ReadNumber(s, pos, 3, value.millisecond);
        if (digits == 0) return fail();
        // A fraction of a second: ".5" is 500 milliseconds.
        for (int d = static_cast<int>(pos - start); d < 3; ++d)
          value.millisecond *= 10;
      }
    }
    if (pos != s.size()) return fail();
    // Two digits can reach 99, so the ranges are checked once all the fields are read. A second of
    // 60 is refused.
    if (value.hour > 23 || value.minute > 59 || value.second > 59) return fail();
  }
  return value;
}

// Rounds to the nearest whole number and halves to the even one: 2.5 gives 2, 3.5 gives 4, and
// -2.5 gives -2, because its floor -3 is odd and moves up by one.
int32_t RoundToInt32(double value) {
  if (!std::isfinite(value)) ThrowNotInteger(value);
  const double floor = std::floor(value);
  const double fraction = value - floor;  // exact for every double
  double whole = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0)) whole = floor + 1;
  return CheckedInt32(whole, value);
}

// Drops the fraction before the range check, so -2.9 gives -2 and 2147483647.9 still fits.
int32_t TruncateToInt32(double value) {
  if (!std::isfinite(value)) ThrowNotInteger(value);
  return CheckedInt32(std::trunc(value), value);
}

std::string IsoDate(const DateTime& value) {
  std::string out;
  AppendIsoDate(out, value);
  return out;
}

std::string IsoTimestamp(const DateTime& value) {
  std::string out;
  AppendIso(out, value, ' ');
  return out;
}

}  // namespace korvanta
