/*
 * Checks times and days given as fixed-width text and turns them into seconds since 1970. Both
 * entry points test the punctuation, read the digits by position, refuse dates the calendar lacks
 * and then count days arithmetically, without the C library's time functions or a time zone.
 */
#include "store/report_fields.h"

#include <fmt/format.h>

#include <string_view>

#include "store/store.h"

namespace tormel::collector {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted to round down: -1 falls in era
  // -1 as its year 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01 the year is 1969, era 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, or the index leaves the table.
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// The value of the count digits at text[at], or -1 when one is not a digit.
long digits(std::string_view text, std::size_t at, std::size_t count) {
  long value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Result<std::string> reportDay(const ramReport& report) {
  const std::string_view text = report.reportedAt;
  const auto invalid = [] {
    return rejectedError("reported_at is not a UTC time of the form 2006-01-02T15:04:05Z");
  };
  // The length comes first, as the later positions are read unchecked.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return invalid();
  }
  const long year = digits(text, 0, 4);
  const long month = digits(text, 5, 2);
  const long day = digits(text, 8, 2);
  const long hour = digits(text, 11, 2);
  const long minute = digits(text, 14, 2);
  const long second = digits(text, 17, 2);
  // A field with a non-digit is -1 and fails its lower bound. The month's range is tested before
  // daysInMonth uses it.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    return invalid();
  }
  const std::int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  if (seconds != report.reportedAtSeconds) {
    return rejectedError("reported_at does not agree with its seconds since the epoch");
  }
  return std::string(text.substr(0, 10));
}

Result<std::int64_t> dayStartOf(std::string_view day) {
  // Text of another shape gives year -1, which also keeps the month and day from being read out of
  // it.
  const long year = day.size() == 10 && day[4] == '-' && day[7] == '-' ? digits(day, 0, 4) : -1;
  const long month = year >= 0 ? digits(day, 5, 2) : -1;
  const long dayOfMonth = year >= 0 ? digits(day, 8, 2) : -1;
  if (year < 0 || month < 1 || month > 12 || dayOfMonth < 1 ||
      static_cast<unsigned>(dayOfMonth) > daysInMonth(year, static_cast<unsigned>(month))) {
    return rejectedError("the day is not of the form 2006-01-02");
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(dayOfMonth)) *
         86400;
}

}  // namespace tormel::collector
