/*
 * Checks the day view, the span, the day count parser and the range helpers against literal
 * values. The fleet from testing::testFleet gives four days: one with large groups, one with too
 * few devices, one with none, and one whose small buckets merge. The other tests build their own
 * spans, texts and groups, so they do not depend on that fleet's numbers.
 */
#include "summary/fleet_view.h"

#include <gtest/gtest.h>

#include "summary/test_fleet.h"

namespace tormel::collector {
namespace {

TEST(FleetView, ShowsEveryDayOfTheSpanWithMergedBucketsAndWithholdsSmallDaysPercentiles) {
  const fleetView view = testing::testFleet();
  const std::vector<fleetDay> expected = {
      {"2027-01-01",
       40,
       {{2, 2, 10}, {3, 3, 25}, {4, 4, 5}},
       {{4, 4, 10}, {7, 7, 20}, {12, 12, 10}},
       ratioPercentiles{0.2, 0.35, 0.6}},
      // Three devices: their buckets and percentiles would be the machines'.
      {"2027-01-02", 3, {}, {}, std::nullopt},
      {"2027-01-03", 0, {}, {}, std::nullopt},
  };
  // Ends the test here on a wrong size, before an index below could run past the end.
  ASSERT_EQ(view.days.size(), 4u);
  EXPECT_EQ(view.days[0], expected[0]);
  EXPECT_EQ(view.days[1], expected[1]);
  EXPECT_EQ(view.days[2], expected[2]);
  // 1 + 7 make the first group; the tail of 4 folds into it.
  EXPECT_EQ(view.days[3].totals, (std::vector<shownBucket>{{-1, 5, 12}}));
  // The second group starts at 20 and not at 11: empty buckets between two groups belong to
  // neither.
  EXPECT_EQ(view.days[3].ratios, (std::vector<shownBucket>{{0, 10, 7}, {20, 20, 5}}));
  EXPECT_EQ(view.days[3].percentiles, (ratioPercentiles{0.05, 0.5, 1}));
  // Compares addresses, so the result has to be the element inside view and not an equal copy.
  EXPECT_EQ(latestShownDay(view), &view.days[3]);
}

TEST(FleetView, ASpanEndsOnTodayAndGoesBackItsDays) {
  const daySpan one = spanEndingAt(testing::kNoon, 1);
  EXPECT_EQ(one.days, (std::vector<std::string>{"2027-01-04"}));
  // Today counts as one of the 366, so the first day lies 365 days back, which is the same date a
  // year earlier.
  const daySpan year = spanEndingAt(testing::kNoon, 366);
  EXPECT_EQ(year.firstDay, "2026-01-04");
  EXPECT_EQ(year.lastDay, "2027-01-04");
  EXPECT_EQ(year.days.size(), 366u);
  EXPECT_EQ(viewOf(one, {}).days, (std::vector<fleetDay>{{"2027-01-04", 0, {}, {}, {}}}));
  EXPECT_EQ(latestShownDay(viewOf(one, {})), nullptr);
}

TEST(FleetView, TakesOnlyADayCountFromOneTo366) {
  // The length check stops 99999999999 before a digit is added up, the leading zero stops 0 and
  // 030, the digit check stops 1e2 and 3O, and the limit stops 367.
  for (const auto& [text, days] :
       std::vector<std::pair<std::string, std::optional<int>>>{{"1", 1},
                                                               {"30", 30},
                                                               {"366", 366},
                                                               {"0", {}},
                                                               {"367", {}},
                                                               {"030", {}},
                                                               {"-1", {}},
                                                               {"+5", {}},
                                                               {"", {}},
                                                               {"5 ", {}},
                                                               {"1e2", {}},
                                                               {"99999999999", {}},
                                                               {"3O", {}}}) {
    EXPECT_EQ(parseSummaryDays(text), days) << text;
  }
}

// The third number of a group is its device count, which no range text or bound reads.
TEST(FleetView, NamesTheRangesOfMergedBuckets) {
  EXPECT_EQ(sizeText(-30), "1 B");
  EXPECT_EQ(sizeText(-1), "512 MiB");
  EXPECT_EQ(sizeText(3), "8 GiB");
  EXPECT_EQ(sizeText(34), "16 EiB");
  EXPECT_EQ(totalRangeText({3, 3, 5}), "8-16 GiB");
  EXPECT_EQ(totalRangeText({-1, 5, 5}), "512 MiB-64 GiB");
  EXPECT_EQ(totalRangeText({30, 33, 5}), "1-16 EiB");
  EXPECT_EQ(fromBytes({3, 4, 5}), 8ULL << 30);
  EXPECT_EQ(toBytes({3, 4, 5}), 32ULL << 30);
  EXPECT_EQ(fromBytes({-30, -30, 5}), 1u);
  EXPECT_EQ(toBytes({32, 33, 5}), std::nullopt);
  EXPECT_EQ(ratioRangeText({5, 6, 5}), "25-35 %");
  EXPECT_EQ(ratioRangeText({19, 20, 5}), "95-100 %");
  EXPECT_EQ(ratioRangeText({20, 20, 5}), "100 %");
  // Bucket 19 ends at 100 just as bucket 20 does, so an upper end of 100 does not tell whether the
  // ratio 1 is in the group.
  EXPECT_EQ(toPercent({0, 19, 5}), 100);
}

}  // namespace
}  // namespace tormel::collector
