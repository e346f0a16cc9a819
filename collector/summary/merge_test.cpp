/*
 * Runs mergeSmallBuckets over a table of small histograms and compares the groups with literal
 * ones. Each result is then held to general rules as well: the minimum size, ascending groups
 * without overlap, and no device lost. A new case in the table gets those checks without further
 * code.
 */
#include "summary/merge.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace tormel::collector {
namespace {

using buckets = std::vector<bucketCount>;
using groups = std::vector<shownBucket>;

struct mergeCase {
  const char* what;
  buckets in;
  groups shown;
};

TEST(MergeSmallBuckets, NoGroupOfFewerThanFiveDevicesIsEverShown) {
  // An input pair is a bucket and its devices; a shown triple is first bucket, last bucket and
  // devices. So {0, 2}, {1, 9} becomes {0, 1, 11}.
  const mergeCase cases[] = {
      {"nothing", {}, {}},
      {"one device", {{3, 1}}, {}},
      {"all buckets below five, four in all", {{1, 1}, {2, 1}, {5, 2}}, {}},
      {"all buckets below five, five in all", {{1, 1}, {2, 1}, {5, 3}}, {{1, 5, 5}}},
      {"empty buckets are skipped", {{1, 0}, {2, 5}, {3, 0}}, {{2, 2, 5}}},
      {"every bucket large enough stays alone",
       {{0, 5}, {1, 9}, {4, 100}},
       {{0, 0, 5}, {1, 1, 9}, {4, 4, 100}}},
      {"a small first bucket joins the next", {{0, 2}, {1, 9}, {2, 7}}, {{0, 1, 11}, {2, 2, 7}}},
      {"a tail of four folds into the group before it",
       {{0, 6}, {1, 7}, {2, 4}},
       {{0, 0, 6}, {1, 2, 11}}},
      {"a tail of several small buckets folds back",
       {{-30, 8}, {30, 1}, {31, 1}, {33, 2}},
       {{-30, 33, 12}}},
      {"small buckets gather until five",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
       {{0, 5, 6}}},
      {"gathering stops at five and starts again",
       {{0, 3}, {1, 2}, {2, 4}, {3, 1}, {4, 5}},
       {{0, 1, 5}, {2, 3, 5}, {4, 4, 5}}},
      {"a large bucket after small ones takes them",
       {{0, 1}, {1, 1}, {2, 50}, {3, 5}},
       {{0, 2, 52}, {3, 3, 5}}},
      {"the ratio of one on its own", {{19, 5}, {20, 1}}, {{19, 20, 6}}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases run through the same lines.
    SCOPED_TRACE(c.what);
    const groups shown = mergeSmallBuckets(c.in);
    EXPECT_EQ(shown, c.shown);
    std::uint64_t total = 0;
    for (const auto& b : c.in) {
      total += b.devices;
    }
    std::uint64_t inGroups = 0;
    // Lies below the lowest bucket used in the table, -30, so the first group passes the overlap
    // check.
    int lastEnd = -1000;
    for (const auto& group : shown) {
      EXPECT_GE(group.devices, kMinimumShownDevices);
      EXPECT_LE(group.firstBucket, group.lastBucket);
      EXPECT_GT(group.firstBucket, lastEnd) << "groups overlap";
      lastEnd = group.lastBucket;
      inGroups += group.devices;
    }
    // Every device is in a group, or none is shown at all.
    EXPECT_TRUE(inGroups == total || (shown.empty() && total < kMinimumShownDevices));
  }
}

}  // namespace
}  // namespace tormel::collector
