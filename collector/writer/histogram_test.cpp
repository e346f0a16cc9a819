#include "writer/histogram.h"

#include <vector>

#include <gtest/gtest.h>

namespace tormel::collector {
namespace {

TEST(Histogram, BucketsCountWhatIsAtOrBelowTheirBound) {
  struct sample {
    std::vector<double> observed;
    std::vector<std::uint64_t> cumulative;  // for bounds 1, 10, 100
    std::uint64_t count;
    double sum;
  };
  const sample cases[] = {
      {{}, {0, 0, 0}, 0, 0},
      // On a bound counts in that bucket.
      {{1, 10, 100}, {1, 2, 3}, 3, 111},
      {{0.5, 2, 2, 50}, {1, 3, 4}, 4, 54.5},
      // Past the last bound: only in count and sum.
      {{1000, 5}, {0, 1, 1}, 2, 1005},
  };
  for (const auto& each : cases) {
    histogram shape({1, 10, 100});
    for (const auto value : each.observed) {
      shape.observe(value);
    }
    const auto shot = shape.snapshot();
    EXPECT_EQ(shot.upperBounds, (std::vector<double>{1, 10, 100}));
    EXPECT_EQ(shot.cumulativeCounts, each.cumulative);
    EXPECT_EQ(shot.count, each.count);
    EXPECT_DOUBLE_EQ(shot.sum, each.sum);
  }
}

}  // namespace
}  // namespace tormel::collector
