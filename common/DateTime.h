#pragma once

#include <cstdint>
#include <ctime>

namespace korvanta {

// A calendar date and time of day without time zone, as the database stores timestamps.
struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The host's local date and time now.
DateTime LocalNow();
// The host's local date and time at `seconds` since the epoch.
DateTime LocalTime(std::time_t seconds);

// The days of `month` (1 to 12) of `year` in the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);

// Days since 1970-01-01 of a calendar date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

}  // namespace korvanta
