#include "common/Regional.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cstring>

#include "common/Error.h"

namespace korvanta {

namespace {

// Owns a locale object for the duration of FromLocale.
class LocaleHandle {
 public:
  explicit LocaleHandle(locale_t locale) : locale_(locale) {}
  ~LocaleHandle() {
    if (locale_ != locale_t{}) freelocale(locale_);
  }
  LocaleHandle(const LocaleHandle&) = delete;
  LocaleHandle& operator=(const LocaleHandle&) = delete;
  locale_t Get() const noexcept { return locale_; }

 private:
  locale_t locale_;
};

bool IsAsciiSeparator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte < 127 && !(c >= '0' && c <= '9') && c != '%';
}

// Skips the flag, width and E/O modifier characters that glibc allows between '%' and the conversion
// ("%-d", "%02m", "%Ey") and returns the position of the conversion character.
size_t SkipModifiers(const std::string& pattern, size_t pos) {
  while (pos < pattern.size() &&
         (std::strchr("-_0^#", pattern[pos]) != nullptr || (pattern[pos] >= '1' && pattern[pos] <= '9'))) {
    ++pos;
  }
  if (pos < pattern.size() && (pattern[pos] == 'E' || pattern[pos] == 'O')) ++pos;
  return pos;
}

// Expands the composite conversions %D and %F so that the date fields can be read one by one.
std::string ExpandDateShorthands(const std::string& pattern) {
  std::string expanded;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      expanded += pattern[i];
      continue;
    }
    const size_t conversion = SkipModifiers(pattern, i + 1);
    if (conversion >= pattern.size()) {
      expanded.append(pattern, i, std::string::npos);
      break;
    }
    const char c = pattern[conversion];
    if (c == 'D') {
      expanded += "%m/%d/%y";
    } else if (c == 'F') {
      expanded += "%Y-%m-%d";
    } else {
      expanded.append(pattern, i, conversion - i + 1);
    }
    i = conversion;
  }
  return expanded;
}

// Reads the order of day, month and year and the first separator between them from a D_FMT pattern.
void ReadDatePattern(const std::string& d_fmt, RegionalSettings& settings) {
  const std::string pattern = ExpandDateShorthands(d_fmt);
  std::string order;  // 'D', 'M', 'Y' in the order met
  bool separator_found = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const size_t conversion = SkipModifiers(pattern, i + 1);
      if (conversion >= pattern.size()) break;
      switch (pattern[conversion]) {
        case 'd':
        case 'e':
          order += 'D';
          break;
        case 'm':
          order += 'M';
          break;
        case 'y':
        case 'Y':
          order += 'Y';
          break;
        default:
          break;
      }
      i = conversion;
    } else if (!separator_found && !order.empty() && IsAsciiSeparator(pattern[i])) {
      settings.date_separator = pattern[i];
      separator_found = true;
    }
  }
  if (order.rfind("YMD", 0) == 0 || order.rfind("YDM", 0) == 0) {
    settings.date_order = DateOrder::YMD;
  } else if (order.rfind("MDY", 0) == 0 || order.rfind("MD", 0) == 0) {
    settings.date_order = DateOrder::MDY;
  } else {
    settings.date_order = DateOrder::DMY;
  }
}

// The first separator after the hour field of a T_FMT pattern ("%H:%M:%S", "%H.%M.%S", "%T", "%r").
char ReadTimeSeparator(const std::string& t_fmt) {
  bool after_field = false;
  for (size_t i = 0; i < t_fmt.size(); ++i) {
    if (t_fmt[i] == '%' && i + 1 < t_fmt.size()) {
      const size_t conversion = SkipModifiers(t_fmt, i + 1);
      if (conversion >= t_fmt.size()) break;
      const char c = t_fmt[conversion];
      if (c == 'T' || c == 'R' || c == 'r') return ':';
      after_field = (c == 'H' || c == 'I' || c == 'k' || c == 'l' || c == 'M');
      i = conversion;
    } else if (after_field && IsAsciiSeparator(t_fmt[i])) {
      return t_fmt[i];
    }
  }
  return ':';
}

RegionalSettings& Storage() {
  static RegionalSettings settings = RegionalSettings::Brazilian();
  return settings;
}

}  // namespace

RegionalSettings RegionalSettings::Brazilian() {
  RegionalSettings settings;
  settings.decimal_separator = ',';
  settings.date_separator = '/';
  settings.time_separator = ':';
  settings.date_order = DateOrder::DMY;
  settings.short_date_format = "%d/%m/%Y";
  settings.long_time_format = "%H:%M:%S";
  return settings;
}

RegionalSettings RegionalSettings::FromLocale(const std::string& locale_name) {
  const LocaleHandle locale(newlocale(LC_ALL_MASK, locale_name.c_str(), locale_t{}));
  if (locale.Get() == locale_t{}) {
    throw Error("ELocaleError", "The locale '" + locale_name + "' is not installed on this host");
  }
  RegionalSettings settings;
  const char* radix = nl_langinfo_l(RADIXCHAR, locale.Get());
  // A multi-byte radix character cannot stand in a one-character separator; the point replaces it.
  settings.decimal_separator =
      (radix != nullptr && std::strlen(radix) == 1 && IsAsciiSeparator(radix[0])) ? radix[0] : '.';

  settings.short_date_format = nl_langinfo_l(D_FMT, locale.Get());
  settings.long_time_format = nl_langinfo_l(T_FMT, locale.Get());
  if (settings.short_date_format.empty()) settings.short_date_format = "%m/%d/%y";
  if (settings.long_time_format.empty()) settings.long_time_format = "%H:%M:%S";

  settings.date_separator = '/';
  ReadDatePattern(settings.short_date_format, settings);
  settings.time_separator = ReadTimeSeparator(settings.long_time_format);
  return settings;
}

const RegionalSettings& Regional() {
  return Storage();
}

void SetRegional(const RegionalSettings& settings) {
  Storage() = settings;
}

}  // namespace korvanta
