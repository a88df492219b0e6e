#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

// The host's regional conventions: they shape the status page, the currency and date values of exports and
// the reading of uploaded numbers and dates. Read once at start-up, read-only afterwards.
enum class DateOrder { DMY, MDY, YMD };

struct RegionalSettings {
  char decimal_separator = ',';
  char date_separator = '/';
  char time_separator = ':';
  DateOrder date_order = DateOrder::DMY;
  // strftime patterns of the short date ("15/12/2026") and the long time ("14:03:09").
  std::string short_date_format = "%d/%m/%Y";
  std::string long_time_format = "%H:%M:%S";

  // The conventions the mobile app and the office system use: dd/mm/yyyy, decimal comma, 24-hour time.
  static RegionalSettings Brazilian();
  // The conventions of an installed POSIX locale ("pt_BR.UTF-8", "C"); throws Error when it is unknown.
  static RegionalSettings FromLocale(const std::string& locale_name);
};

// The process-wide settings: Brazilian until start-up installs others.
const RegionalSettings& Regional();
void SetRegional(const RegionalSettings& settings);

}  // namespace korvanta
