/*
 * Converts between the fixed 20-character UTC text and seconds since the epoch with integer
 * arithmetic alone. Reading checks the layout, then the calendar ranges, then counts days; writing
 * floors the seconds to a day and splits that day back into a date. Both directions share the same
 * day count and the same shift of 719'468, so a change to one needs the matching change in the
 * other.
 */
#include "report/report_time.h"

#include <fmt/format.h>

namespace tormel::collector {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Does not check for digits or length: the caller must have matched the layout with
// hasReportTimeForm first.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, as it indexes the table; parseReportTime tests the month before it calls
// this.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date; the
// era-based count of Howard Hinnant's civil calendar algorithms.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // January and February count as the end of the year before, so a leap day comes last: 2000-02-29
  // is day 365 of 1999, and the result is 11'016.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted to round down: 0000-01-01
  // arrives here as year -1 and gives era -1, year 399 of it.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;
}

struct civilDate {
  std::int64_t year;
  int month;
  int day;
};

civilDate civilFromDays(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t dayOfEra = days - era * 146'097;
  // The corrections take out the leap days; the last term keeps day 146'096, the end of an era, in
  // year 399 instead of 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Seconds of the first and the last instant the form can write.
const std::int64_t kFirstSeconds = daysFromCivil(0, 1, 1) * kSecondsPerDay;
const std::int64_t kLastSeconds = (daysFromCivil(9999, 12, 31) + 1) * kSecondsPerDay - 1;

}  // namespace

bool hasReportTimeForm(std::string_view text) {
  // Each 0 stands for any digit; every other character for itself.
  constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  static_assert(kShape.size() == kReportTimeLength);
  if (text.size() != kShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !isDigit(text[i]) : text[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::int64_t> parseReportTime(std::string_view text) {
  if (!hasReportTimeForm(text)) {
    return std::nullopt;
  }
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // A leap second (:60) is refused as well: the agent's clock, through
  // gmtime, never writes one.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

std::string dayOf(std::int64_t seconds) {
  const std::int64_t days =
      (seconds >= 0 ? seconds : seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
  const civilDate date = civilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}", date.year, date.month, date.day);
}

std::optional<std::string> formatReportTime(std::int64_t seconds) {
  // Must come before the flooring below, which would overflow near INT64_MIN; it also keeps the
  // year to four digits.
  if (seconds < kFirstSeconds || seconds > kLastSeconds) {
    return std::nullopt;
  }
  const std::int64_t days =
      (seconds >= 0 ? seconds : seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
  // Flooring keeps this within 0 to 86'399: second -1 is day -1 and 86'399, so 23:59:59.
  const std::int64_t ofDay = seconds - days * kSecondsPerDay;
  const civilDate date = civilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", date.year, date.month, date.day,
                     ofDay / 3600, ofDay / 60 % 60, ofDay % 60);
}

}  // namespace tormel::collector
