#pragma once

// A histogram with fixed bucket bounds, shaped as /metrics shows one: each
// bucket counts the observations at or below its bound (cumulative), and
// the count and the sum cover every observation, those past the last bound
// too. Not thread-safe; its owner holds the lock.

#include <cstdint>
#include <vector>

namespace tormel::collector {

struct histogramSnapshot {
  std::vector<double> upperBounds;              // ascending
  std::vector<std::uint64_t> cumulativeCounts;  // one per bound
  std::uint64_t count = 0;
  double sum = 0;

  bool operator==(const histogramSnapshot&) const = default;
};

class histogram {
 public:
  // Bounds in ascending order.
  explicit histogram(std::vector<double> upperBounds);

  void observe(double value);
  histogramSnapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  // Observations in (bounds_[i-1], bounds_[i]]; the cumulative form is made
  // only for a snapshot, so an observation touches one bucket.
  std::vector<std::uint64_t> inBucket_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace tormel::collector
