/*
 * Gathers ascending buckets in one pass, with open holding the group that is still below the
 * minimum.
 */
#include "summary/merge.h"

#include <optional>

namespace tormel::collector {

std::vector<shownBucket> mergeSmallBuckets(std::span<const bucketCount> buckets) {
  std::vector<shownBucket> groups;
  std::optional<shownBucket> open;
  for (const auto& bucket : buckets) {
    if (bucket.devices == 0) {
      continue;
    }
    if (!open) {
      open = shownBucket{bucket.bucket, bucket.bucket, 0};
    }
    open->lastBucket = bucket.bucket;
    open->devices += bucket.devices;
    if (open->devices >= kMinimumShownDevices) {
      groups.push_back(*open);
      open.reset();
    }
  }
  // Folding back may stretch a group over empty buckets. Without a finished group the tail is
  // dropped, which leaves the result empty.
  if (open && !groups.empty()) {
    groups.back().lastBucket = open->lastBucket;
    groups.back().devices += open->devices;
  }
  return groups;
}

}  // namespace tormel::collector
