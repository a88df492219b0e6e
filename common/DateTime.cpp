/*
 * Turns clock readings into local calendar fields and converts between calendar dates and day
 * counts. LocalNow splits the system clock into whole seconds, which LocalTime breaks down, and
 * the milliseconds left over. The two day-count functions are inverses that work on integers
 * alone, without the time zone.
 */
#include "common/DateTime.h"

#include <time.h>

#include <chrono>

namespace korvanta {

namespace {

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

// The month indexes a table, so callers must have checked that it lies within 1 to 12.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

DateTime LocalNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder within 0 to 999 milliseconds even before
  // 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  DateTime value = LocalTime(static_cast<std::time_t>(seconds.count()));
  value.millisecond =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count());
  return value;
}

DateTime LocalTime(std::time_t seconds) {
  struct tm local {};
  localtime_r(&seconds, &local);
  DateTime value;
  value.year = local.tm_year + 1900;
  value.month = local.tm_mon + 1;
  value.day = local.tm_mday;
  value.hour = local.tm_hour;
  value.minute = local.tm_min;
  value.second = local.tm_sec;
  return value;
}

int64_t DaysFromCivil(int year, int month, int day) {
  // Howard Hinnant's days_from_civil.
  year -= month <= 2;
  // Years here begin in March, which puts the leap day last. Eras are 400 years of 146,097 days,
  // rounded down for negative years. For 1970-01-01 the year is 1969, era 4, day of era 135,080:
  // 584,388 + 135,080 - 719,468 = 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
}

}  // namespace korvanta
