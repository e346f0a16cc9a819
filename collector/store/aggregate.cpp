#include "store/aggregate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace tormel::collector {
namespace {

// 64 x 64 bits: a ratio's numerator times 20, or a cross product of two
// ratios, needs up to 69 and 128 bits.
__extension__ typedef unsigned __int128 wide;  // NOLINT(modernize-use-using)

constexpr int kGibShift = 30;

// Whether a's ratio is below b's, exactly.
bool ratioBelow(const deviceReading& a, const deviceReading& b) {
  return static_cast<wide>(a.availableBytes) * b.totalBytes <
         static_cast<wide>(b.availableBytes) * a.totalBytes;
}

double ratioValue(const deviceReading& reading) {
  if (reading.availableBytes == reading.totalBytes) {
    return 1.0;
  }
  return static_cast<double>(static_cast<long double>(reading.availableBytes) /
                             static_cast<long double>(reading.totalBytes));
}

// A row the store's checks would have refused (a database made by another
// hand): not a device's report, so counted nowhere.
bool isValid(const deviceReading& reading) {
  return reading.totalBytes > 0 && reading.availableBytes <= reading.totalBytes;
}

// The rank (1-based) of the P-th percentile among n values, nearest-rank.
std::size_t nearestRank(std::size_t percent, std::size_t n) {
  return std::max<std::size_t>(1, (percent * n + 99) / 100);
}

}  // namespace

int totalBucketOf(std::uint64_t totalBytes) {
  return static_cast<int>(std::bit_width(totalBytes)) - 1 - kGibShift;
}

int ratioBucketOf(const deviceReading& reading) {
  return static_cast<int>(static_cast<wide>(reading.availableBytes) * kLastRatioBucket /
                          reading.totalBytes);
}

dayAggregates aggregateDay(std::string day, std::span<const deviceReading> readings) {
  dayAggregates aggregates;
  aggregates.day = std::move(day);
  std::vector<deviceReading> sorted;
  sorted.reserve(readings.size());
  for (const auto& reading : readings) {
    if (isValid(reading)) {
      sorted.push_back(reading);
    }
  }
  aggregates.devices = sorted.size();
  if (sorted.empty()) {
    return aggregates;
  }
  std::array<std::uint64_t, kLastTotalBucket - kFirstTotalBucket + 1> totals{};
  std::array<std::uint64_t, kLastRatioBucket + 1> ratios{};
  for (const auto& reading : sorted) {
    ++totals[static_cast<std::size_t>(totalBucketOf(reading.totalBytes) - kFirstTotalBucket)];
    ++ratios[static_cast<std::size_t>(ratioBucketOf(reading))];
  }
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (totals[i] != 0) {
      aggregates.totalBuckets.push_back({static_cast<int>(i) + kFirstTotalBucket, totals[i]});
    }
  }
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    if (ratios[i] != 0) {
      aggregates.ratioBuckets.push_back({static_cast<int>(i), ratios[i]});
    }
  }
  std::sort(sorted.begin(), sorted.end(), ratioBelow);
  const auto at = [&sorted](std::size_t percent) {
    return ratioValue(sorted[nearestRank(percent, sorted.size()) - 1]);
  };
  aggregates.percentiles = ratioPercentiles{at(10), at(50), at(90)};
  return aggregates;
}

}  // namespace tormel::collector
