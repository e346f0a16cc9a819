#pragma once

// The fleet as the read side shows it: one row per day of the span asked
// for, each histogram with its small buckets merged (merge.h), and the
// ratio percentiles only of days with at least kMinimumShownDevices
// devices: with fewer, the 10th, 50th and 90th percentile would be the
// ratios of single machines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/store.h"
#include "summary/merge.h"

namespace tormel::collector {

// ?days= and --days: how far back the view goes, today included.
inline constexpr int kDefaultSummaryDays = 30;
inline constexpr int kMaximumSummaryDays = 366;

struct fleetDay {
  std::string day;  // "2027-01-04"
  std::uint64_t devices = 0;
  std::vector<shownBucket> totals;  // by total_bytes, in power-of-two GiB buckets
  std::vector<shownBucket> ratios;  // by available / total, in 5 % steps
  std::optional<ratioPercentiles> percentiles;

  bool operator==(const fleetDay&) const = default;
};

struct fleetView {
  std::vector<fleetDay> days;  // oldest first, every day of the span

  bool operator==(const fleetView&) const = default;
};

// "1".."366" as a number of days; anything else (a sign, a zero in front,
// more digits) is refused.
std::optional<int> parseSummaryDays(std::string_view text);

// The first and last day of the span of `days` days that ends on the UTC
// day of nowSeconds.
struct daySpan {
  std::string firstDay;
  std::string lastDay;
  std::vector<std::string> days;  // oldest first
};
daySpan spanEndingAt(std::int64_t nowSeconds, int days);

// The view of the span from the stored aggregates; a day the store has
// nothing for is shown with no devices.
fleetView viewOf(const daySpan& span, std::span<const dayAggregates> stored);

// The newest day with a histogram to show, if any.
const fleetDay* latestShownDay(const fleetView& view);

// Texts of a bucket's range, for people: "8 GiB", "512 MiB", "16 EiB";
// "8–16 GiB" and "25–35 %" for a group.
std::string sizeText(int exponentOfGiB);
std::string totalRangeText(const shownBucket& group);
std::string ratioRangeText(const shownBucket& group);

// The ends of a group in bytes and in percent: [from, to), except that the
// ratio group that ends at bucket 20 holds the ratio 1 too (to = 100), and
// the total group that ends at bucket 33 runs up to 2^64 (toBytes unset).
std::uint64_t fromBytes(const shownBucket& group);
std::optional<std::uint64_t> toBytes(const shownBucket& group);
int fromPercent(const shownBucket& group);
int toPercent(const shownBucket& group);

}  // namespace tormel::collector
