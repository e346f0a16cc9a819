#pragma once

// A day's fleet aggregates from each device's last report of the day: the
// one computation behind both stores' rollups, in exact integer arithmetic
// so that a bucket's edge falls where its definition puts it.

#include <cstdint>
#include <span>
#include <string>

#include "store/store.h"

namespace tormel::collector {

// The two numbers of a device's report that the aggregates keep.
struct deviceReading {
  std::uint64_t totalBytes = 0;      // > 0
  std::uint64_t availableBytes = 0;  // <= totalBytes

  bool operator==(const deviceReading&) const = default;
};

inline constexpr int kFirstTotalBucket = -30;
inline constexpr int kLastTotalBucket = 33;
inline constexpr int kLastRatioBucket = 20;

// The k with 2^k GiB <= totalBytes < 2^(k+1) GiB; totalBytes > 0.
int totalBucketOf(std::uint64_t totalBytes);

// The i with 5i % <= available / total < 5(i+1) %, and 20 for the ratio 1.
int ratioBucketOf(const deviceReading& reading);

// The day's aggregates over its devices' readings, one reading a device.
// Percentiles are nearest-rank: the P-th is the ceil(P/100 * n)-th smallest
// ratio. A day without readings has no percentiles. A reading with a total
// of 0 or more available than total is no report and counts nowhere.
dayAggregates aggregateDay(std::string day, std::span<const deviceReading> readings);

}  // namespace tormel::collector
