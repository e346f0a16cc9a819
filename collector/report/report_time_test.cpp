/*
 * Tests the report time conversions from three sides: known instants in both directions, texts
 * whose layout and calendar validity are judged apart, and a sweep across the whole range with the
 * values just outside it.
 */
#include "report/report_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tormel::collector {
namespace {

// Second -1 catches rounding toward zero before the epoch, and the first and last rows are the two
// ends of the range that can be written.
TEST(ReportTime, KnownInstants) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T12:00:00Z", 951'825'600},
      {"2024-02-29T23:59:59Z", 1'709'251'199},
      {"2026-01-02T03:04:05Z", 1'767'323'045},
      {"0000-01-01T00:00:00Z", -62'167'219'200},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseReportTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(formatReportTime(c.seconds), c.text) << c.seconds;
  }
}

// The rows with form true and real false have the right layout but name no instant. 1900 and 2000
// differ by the century rule: only a century divisible by 400 is a leap year.
TEST(ReportTime, FormAndRealInstantAreToldApart) {
  const struct {
    const char* text;
    bool form;
    bool real;
  } cases[] = {
      {"2026-01-02T03:04:05Z", true, true},
      {"2026-02-30T00:00:00Z", true, false},
      {"2023-02-29T00:00:00Z", true, false},
      {"2024-02-29T00:00:00Z", true, true},
      {"1900-02-29T00:00:00Z", true, false},
      {"2000-02-29T00:00:00Z", true, true},
      {"2026-04-31T00:00:00Z", true, false},
      {"2026-12-31T00:00:00Z", true, true},
      {"2026-13-01T00:00:00Z", true, false},
      {"2026-00-01T00:00:00Z", true, false},
      {"2026-01-00T00:00:00Z", true, false},
      {"2026-01-02T24:00:00Z", true, false},
      {"2026-01-02T23:60:00Z", true, false},
      {"2026-01-02T23:59:60Z", true, false},
      {"2026-01-02T03:04:05", false, false},
      {"2026-01-02T03:04:05ZZ", false, false},
      {"2026-01-02T03:04:05+00:00", false, false},
      {"2026-01-02t03:04:05Z", false, false},
      {"2026-01-02T03:04:05z", false, false},
      {"2026-01-02 03:04:05Z", false, false},
      {"2026-1-02T03:04:05Z0", false, false},
      {"+026-01-02T03:04:05Z", false, false},
      {"2026-01-02T03:04:0.Z", false, false},
      {"2026/01/02T03:04:05Z", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasReportTimeForm(c.text), c.form) << c.text;
    EXPECT_EQ(parseReportTime(c.text).has_value(), c.real) << c.text;
  }
}

// Every week from year 0 to 9999, an hour and 7 s later each time: formatting and
// reading agree, and the text is always of the form.
TEST(ReportTime, FormatAndParseAgreeOverTheWholeRange) {
  const std::int64_t first = -62'167'219'200;
  const std::int64_t last = 253'402'300'799;
  // The extra 3'607 seconds shift the time of day at each step, so hours, minutes and seconds vary
  // along with the date over some half a million instants.
  for (std::int64_t seconds = first; seconds <= last; seconds += 7 * 86'400 + 3'607) {
    const std::optional<std::string> text = formatReportTime(seconds);
    ASSERT_TRUE(text.has_value()) << seconds;
    ASSERT_TRUE(hasReportTimeForm(*text)) << *text;
    ASSERT_EQ(parseReportTime(*text), seconds) << *text;
  }
  EXPECT_EQ(formatReportTime(first - 1), std::nullopt);
  EXPECT_EQ(formatReportTime(last + 1), std::nullopt);
  // The extremes show that the range is checked before any arithmetic that could overflow.
  EXPECT_EQ(formatReportTime(INT64_MIN), std::nullopt);
  EXPECT_EQ(formatReportTime(INT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace tormel::collector
