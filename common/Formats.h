#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "common/Regional.h"

namespace korvanta {

// Number and date texts shared by the JSON export, the upload import and the request body reader.

// General number form: at most 15 significant digits, no trailing zeros, no point for whole values,
// exponent form with "E" when there are more than 15 integer digits or the value is below 0.00001
// ("1234", "12.5", "1E20", "1.5E-6"). `decimal_separator` replaces the point.
std::string FormatGeneral(double value, char decimal_separator = '.');
void AppendGeneral(std::string& out, double value, char decimal_separator = '.');

// Currency pattern "0.00##": two to four decimals, rounded to four, regional separator, no grouping.
void AppendCurrency(std::string& out, double value, const RegionalSettings& regional);

// Date pattern such as "DD/MM/YYYY": DD, MM, YYYY and YY are replaced, "/" becomes the regional date
// separator, anything else is copied.
void AppendDatePattern(std::string& out, const DateTime& value, std::string_view pattern,
                       const RegionalSettings& regional);

// Time "hh:nn:ss.zzz" with the regional time separator.
void AppendTime(std::string& out, const DateTime& value, const RegionalSettings& regional);

// ISO 8601 date-time "2022-01-05T14:03:09.120Z", the stored value unchanged.
void AppendIsoDateTime(std::string& out, const DateTime& value);

// The regional short date and long time, strftime patterns (status page, sign-on time text).
std::string FormatShortDate(const DateTime& value, const RegionalSettings& regional);
std::string FormatLongTime(const DateTime& value, const RegionalSettings& regional);

// Text to value conversions. Each throws ConvertError naming the text when it does not convert.
// A decimal integer with an optional sign, within 32 bits: "'7a' is not a valid integer value".
int32_t ParseInteger(std::string_view text);
// A number with the given decimal separator: "'x' is not a valid floating point value".
double ParseFloat(std::string_view text, char decimal_separator);
// A date in the regional short date format, optionally followed by a time hh:nn[:ss[.zzz]]:
// "'x' is not a valid date and time".
DateTime ParseDateTime(std::string_view text, const RegionalSettings& regional);

// Round half to even, the rounding of uploaded whole numbers; throws ConvertError outside 32 bits.
int32_t RoundToInt32(double value);
// Truncation toward zero, the rounding of request body integers; throws ConvertError outside 32 bits.
int32_t TruncateToInt32(double value);

// ISO parameter texts for the database, independent of its DateStyle.
std::string IsoDate(const DateTime& value);       // "2022-01-05"
std::string IsoTimestamp(const DateTime& value);  // "2022-01-05 14:03:09.120"

}  // namespace korvanta
