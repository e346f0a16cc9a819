/*
 * Reads the three text forms back and compares them with the fleet from testing::testFleet. The
 * JSON is parsed and walked side by side with the view, the CSV is cut apart with split, and the
 * table is compared with literal lines. Sizes are asserted before elements are indexed, so a
 * missing row ends a test instead of reading out of range.
 */
#include "summary/formats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "summary/test_fleet.h"

namespace tormel::collector {
namespace {

// Keeps empty parts, so n separators give n + 1 parts and an empty CSV field still counts. The
// separator must not be empty, or start would stop advancing.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // Without a further separator at is npos; the length is then far too large, and substr cuts it
    // to the rest of the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) {
      return parts;
    }
    start = at + separator.size();
  }
}

TEST(SummaryJson, ParsesBackToTheViewsNumbers) {
  const fleetView view = testing::testFleet();
  const auto document = nlohmann::json::parse(summaryJson(view));
  EXPECT_EQ(document["first_day"], "2027-01-01");
  EXPECT_EQ(document["last_day"], "2027-01-04");
  EXPECT_EQ(document["minimum_bucket_devices"], 5);
  ASSERT_EQ(document["days"].size(), view.days.size());
  for (std::size_t i = 0; i < view.days.size(); ++i) {
    const auto& day = document["days"][i];
    const fleetDay& shown = view.days[i];
    // Adds the day to the message of any check that fails in this round of the loop.
    SCOPED_TRACE(shown.day);
    EXPECT_EQ(day["day"], shown.day);
    EXPECT_EQ(day["devices"].get<std::uint64_t>(), shown.devices);
    ASSERT_EQ(day["total_buckets"].size(), shown.totals.size());
    for (std::size_t g = 0; g < shown.totals.size(); ++g) {
      const auto& group = day["total_buckets"][g];
      EXPECT_EQ(group["first_bucket"], shown.totals[g].firstBucket);
      EXPECT_EQ(group["last_bucket"], shown.totals[g].lastBucket);
      EXPECT_EQ(group["devices"].get<std::uint64_t>(), shown.totals[g].devices);
      // Holds the output itself to the minimum, whatever the view contained.
      EXPECT_GE(group["devices"].get<std::uint64_t>(), kMinimumShownDevices);
      EXPECT_EQ(group["from_bytes"].get<std::uint64_t>(), fromBytes(shown.totals[g]));
    }
    ASSERT_EQ(day["ratio_buckets"].size(), shown.ratios.size());
    for (std::size_t g = 0; g < shown.ratios.size(); ++g) {
      EXPECT_EQ(day["ratio_buckets"][g]["devices"].get<std::uint64_t>(), shown.ratios[g].devices);
      EXPECT_EQ(day["ratio_buckets"][g]["to_percent"], toPercent(shown.ratios[g]));
    }
    if (shown.percentiles) {
      // Exact comparison of doubles works because the JSON carries enough digits to read back the
      // same value.
      EXPECT_EQ(day["percentiles"]["p10"].get<double>(), shown.percentiles->p10);
      EXPECT_EQ(day["percentiles"]["p50"].get<double>(), shown.percentiles->p50);
      EXPECT_EQ(day["percentiles"]["p90"].get<double>(), shown.percentiles->p90);
    } else {
      EXPECT_TRUE(day["percentiles"].is_null());
    }
  }
  // Literal values for the merged day, apart from the helpers used above: its group {-1, 5} ends
  // at 2^(5 + 31) bytes, which is 64 GiB.
  const auto& last = document["days"][3];
  EXPECT_EQ(last["total_buckets"][0]["label"], "512 MiB-64 GiB");
  EXPECT_EQ(last["total_buckets"][0]["to_bytes"].get<std::uint64_t>(), 64ULL << 30);
  EXPECT_EQ(last["ratio_buckets"][1]["label"], "100 %");
}

TEST(SummaryCsv, HasAHeaderRowAndOneRowPerDayThatParseBack) {
  const fleetView view = testing::testFleet();
  const std::string csv = summaryCsv(view);
  ASSERT_TRUE(csv.ends_with("\r\n"));
  // The last line end is cut off first, since split would otherwise return an empty part after it.
  auto lines = split(csv.substr(0, csv.size() - 2), "\r\n");
  ASSERT_EQ(lines.size(), 1 + view.days.size());
  EXPECT_EQ(lines[0], "day,devices,p10,p50,p90,total_buckets,ratio_buckets");
  const std::vector<std::vector<std::string>> expected = {
      {"2027-01-01", "40", "0.2", "0.35", "0.6", "4-8 GiB: 10; 8-16 GiB: 25; 16-32 GiB: 5",
       "20-25 %: 10; 35-40 %: 20; 60-65 %: 10"},
      {"2027-01-02", "3", "", "", "", "", ""},
      {"2027-01-03", "0", "", "", "", "", ""},
      {"2027-01-04", "12", "0.05", "0.5", "1", "512 MiB-64 GiB: 12", "0-55 %: 7; 100 %: 5"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Splitting at every comma also shows that the bucket texts contain none; one would give more
    // than seven fields.
    EXPECT_EQ(split(lines[i + 1], ","), expected[i]);
  }
}

TEST(SummaryTable, PrintsOneRowPerDayWithTheMergedBuckets) {
  const std::string table = summaryTable(testing::testFleet());
  std::istringstream lines(table);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) {
    rows.push_back(line);
  }
  // One header, four days and the closing note.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].starts_with("day ")) << rows[0];
  // The device count of a small day is printed even though its buckets and percentiles are
  // withheld.
  EXPECT_EQ(rows[2], "2027-01-02         3        -        -        -  -");
  // The values are padded on the left to the header's widths, so a change of width shows up here.
  EXPECT_EQ(
      rows[4],
      "2027-01-04        12    5.0 %   50.0 %  100.0 %  512 MiB-64 GiB: 12; 0-55 %: 7, 100 %: 5");
  EXPECT_EQ(rows[5], "Buckets of fewer than 5 devices are shown merged with a neighbour.");
}

}  // namespace
}  // namespace tormel::collector
