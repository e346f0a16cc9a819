#pragma once

// No bucket of a fleet histogram is ever shown for fewer than
// kMinimumShownDevices devices, so that no single machine can be picked out
// of a chart. The rule, the same wherever a histogram is shown:
//  - the non-empty buckets are taken in ascending order and gathered into a
//    group until the group holds at least kMinimumShownDevices devices;
//    then the next group begins;
//  - a short tail (the last group, still below the minimum) is folded into
//    the group before it;
//  - a histogram whose buckets hold fewer than kMinimumShownDevices devices
//    in all is not shown at all: no group could stand for enough of them.
// A shown group names the range of buckets it spans, empty ones inside it
// included. Deterministic: the same buckets always make the same groups.

#include <cstdint>
#include <span>
#include <vector>

#include "store/store.h"

namespace tormel::collector {

inline constexpr std::uint64_t kMinimumShownDevices = 5;

struct shownBucket {
  int firstBucket = 0;  // the lowest bucket the group spans
  int lastBucket = 0;   // the highest, firstBucket for a bucket alone
  std::uint64_t devices = 0;

  bool operator==(const shownBucket&) const = default;
};

// buckets: ascending, as the store reads them; empty ones are skipped.
std::vector<shownBucket> mergeSmallBuckets(std::span<const bucketCount> buckets);

}  // namespace tormel::collector
