/*
 * Files each observation into one bucket by binary search and leaves the adding up across buckets
 * to the snapshot.
 */
#include "writer/histogram.h"

#include <algorithm>
#include <utility>

namespace tormel::collector {

histogram::histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), inBucket_(bounds_.size(), 0) {}

void histogram::observe(double value) {
  ++count_;
  sum_ += value;
  // First bound not below value: with bounds 1, 10, 100, a 10 gives index 1 and 1000 gives end.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  if (at != bounds_.end()) {
    ++inBucket_[static_cast<std::size_t>(at - bounds_.begin())];
  }
}

histogramSnapshot histogram::snapshot() const {
  histogramSnapshot shot;
  shot.upperBounds = bounds_;
  shot.cumulativeCounts.reserve(bounds_.size());
  std::uint64_t below = 0;
  for (const auto each : inBucket_) {
    // Per-bucket counts 1, 2, 1 become 1, 3, 4.
    below += each;
    shot.cumulativeCounts.push_back(below);
  }
  shot.count = count_;
  shot.sum = sum_;
  return shot;
}

}  // namespace tormel::collector
