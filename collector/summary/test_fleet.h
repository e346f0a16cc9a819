#pragma once

// A span of four days as the store would read it, for the renderers' tests:
// a busy day, a day of three devices (withheld percentiles and histograms),
// a day without aggregates, and a day whose histograms need merging.

#include <vector>

#include "summary/fleet_view.h"

namespace tormel::collector::testing {

// 2027-01-04T12:00:00Z.
inline constexpr std::int64_t kNoon = 1799064000;

inline std::vector<dayAggregates> storedFleet() {
  return {
      {"2027-01-01",
       40,
       {{2, 10}, {3, 25}, {4, 5}},
       {{4, 10}, {7, 20}, {12, 10}},
       ratioPercentiles{0.2, 0.35, 0.6}},
      {"2027-01-02", 3, {{3, 3}}, {{9, 3}}, ratioPercentiles{0.45, 0.45, 0.5}},
      {"2027-01-04",
       12,
       {{-1, 1}, {3, 7}, {5, 4}},
       {{0, 2}, {10, 5}, {20, 5}},
       ratioPercentiles{0.05, 0.5, 1}},
  };
}

inline fleetView testFleet() {
  const auto stored = storedFleet();
  return viewOf(spanEndingAt(kNoon, 4), stored);
}

}  // namespace tormel::collector::testing
