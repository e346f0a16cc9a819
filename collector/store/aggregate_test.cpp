/*
 * Checks the bucket and percentile arithmetic against hand-worked values, mostly at edges where
 * one unit changes the answer. The two bucket functions are tested first on their own, through
 * tables of inputs and expected buckets. The later tests call aggregateDay, which filters the
 * readings, counts them with those same functions and sorts them for the percentiles, so a wrong
 * bucket edge can fail tests of both kinds.
 */
#include "store/aggregate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace tormel::collector {

// Found by googletest through argument-dependent lookup, so it stays outside the unnamed
// namespace; a failed comparison then prints {3: 2} for two devices in bucket 3.
void PrintTo(const bucketCount& count, std::ostream* out) {
  *out << "{" << count.bucket << ": " << count.devices << "}";
}

namespace {

constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::uint64_t maxCount = std::numeric_limits<std::uint64_t>::max();

TEST(TotalBucket, FallsOnThePowersOfTwoOfAGibibyte) {
  struct item {
    std::uint64_t total;
    int bucket;
  };
  // The bucket is the bit width less 31: gib - 1 has 30 bits and gives -1, gib has 31 and gives 0.
  // The values 1 and maxCount reach the two ends, -30 and 33, which bound aggregateDay's array of
  // counts.
  const item cases[] = {
      {1, -30},           {2, -29},     {3, -29},         {gib - 1, -1},
      {gib, 0},           {gib + 1, 0}, {2 * gib - 1, 0}, {2 * gib, 1},
      {(8 * gib) - 1, 2}, {8 * gib, 3}, {1ULL << 63, 33}, {(1ULL << 63) - 1, 32},
      {maxCount, 33},
  };
  for (const auto& [total, bucket] : cases) {
    EXPECT_EQ(totalBucketOf(total), bucket) << total;
  }
}

TEST(RatioBucket, FallsOnEachFivePercentAndKeepsTheWholeApart) {
  struct item {
    std::uint64_t total;
    std::uint64_t available;
    int bucket;
  };
  const item cases[] = {
      {100, 0, 0},
      {100, 4, 0},
      {100, 5, 1},  // exactly 5 %
      {100, 6, 1},
      {20, 1, 1},
      {1000000, 49999, 0},
      {1000000, 50000, 1},
      {100, 95, 19},
      {100, 99, 19},
      {100, 100, 20},
      {1, 1, 20},
      {1, 0, 0},
      // Near the top, where 20 x available needs more than 64 bits.
      {maxCount, maxCount, 20},
      {maxCount, maxCount - 1, 19},
      {maxCount, 0, 0},
      {maxCount, maxCount / 20, 0},  // just below 5 %: 2^64 - 1 is not a multiple of 20
      {maxCount, maxCount / 20 + 1, 1},
      {maxCount - 15, (maxCount - 15) / 20, 1},  // 2^64 - 16 is: exactly 5 %
      {maxCount - 15, (maxCount - 15) / 20 - 1, 0},
  };
  for (const auto& [total, available, bucket] : cases) {
    EXPECT_EQ(ratioBucketOf({total, available}), bucket) << available << " / " << total;
  }
}

TEST(AggregateDay, CountsEachReadingInItsBucketsAndLeavesEmptyOnesOut) {
  const std::vector<deviceReading> readings = {
      {8 * gib, 2 * gib},    // 3, 25 %: bucket 5
      {8 * gib, 8 * gib},    // 3, 100 %: bucket 20
      {16 * gib - 1, 0},     // 3, 0
      {20 * gib, gib},       // 4, exactly 5 %
      {maxCount, maxCount},  // 33, 1
  };
  const dayAggregates day = aggregateDay("2026-01-02", readings);
  EXPECT_EQ(day.day, "2026-01-02");
  EXPECT_EQ(day.devices, 5u);
  // The order counts here: buckets are expected ascending, whatever the order of the readings.
  EXPECT_EQ(day.totalBuckets, (std::vector<bucketCount>{{3, 3}, {4, 1}, {33, 1}}));
  EXPECT_EQ(day.ratioBuckets, (std::vector<bucketCount>{{0, 1}, {1, 1}, {5, 1}, {20, 2}}));
  ASSERT_TRUE(day.percentiles);
  // Sorted: 0, 0.05, 0.25, 1, 1; ranks ceil(0.5), ceil(2.5), ceil(4.5).
  EXPECT_EQ(*day.percentiles, (ratioPercentiles{0.0, 0.25, 1.0}));
}

TEST(AggregateDay, PercentilesAreTheNearestRankOfTheSortedRatios) {
  struct item {
    const char* what;
    std::vector<std::uint64_t> percents;  // available of a total of 100
    ratioPercentiles expected;
  };
  // Ranks are (percent * n + 99) / 100 in whole numbers: for two devices 119, 199 and 279 give 1,
  // 1 and 2, hence 0.2, 0.2 and 0.8. Descending inputs show that the sort happens.
  const std::vector<item> cases = {
      {"one device", {37}, {0.37, 0.37, 0.37}},
      {"two", {80, 20}, {0.2, 0.2, 0.8}},
      {"ten: the 1st, 5th and 9th", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {0.01, 0.05, 0.09}},
      {"eleven: the 2nd, 6th and 10th", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0.02, 0.06, 0.10}},
      {"all equal", {50, 50, 50, 50}, {0.5, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<deviceReading> readings;
    for (const auto percent : c.percents) {
      readings.push_back({100, percent});
    }
    const auto day = aggregateDay("2026-01-02", readings);
    ASSERT_TRUE(day.percentiles);
    // Compared within a few units in the last place, since the quotient is narrowed from long
    // double and may differ slightly from the literal.
    EXPECT_DOUBLE_EQ(day.percentiles->p10, c.expected.p10);
    EXPECT_DOUBLE_EQ(day.percentiles->p50, c.expected.p50);
    EXPECT_DOUBLE_EQ(day.percentiles->p90, c.expected.p90);
  }
}

TEST(AggregateDay, ADayWithoutValidReadingsHasNoPercentiles) {
  // A total of 0 must be dropped before the ratio bucket divides by it.
  const std::vector<std::vector<deviceReading>> cases = {
      {},
      {{0, 0}, {10, 11}, {maxCount - 1, maxCount}},
  };
  for (const auto& readings : cases) {
    const auto day = aggregateDay("2026-01-02", readings);
    EXPECT_EQ(day.devices, 0u);
    EXPECT_TRUE(day.totalBuckets.empty());
    EXPECT_TRUE(day.ratioBuckets.empty());
    EXPECT_FALSE(day.percentiles);
  }
}

}  // namespace
}  // namespace tormel::collector
