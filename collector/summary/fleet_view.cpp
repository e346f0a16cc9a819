/*
 * Turns stored per-day aggregates into the rows that are shown, and names the ranges of their
 * merged buckets. A day count given as text goes through parseSummaryDays, spanEndingAt makes the
 * day names from the count, and viewOf matches stored days to those names. The helpers below work
 * on the groups that mergeSmallBuckets makes. Total sizes are powers of two, so total bucket b
 * starts at 2^(b + 30) bytes, while ratio buckets are steps of 5 percent.
 */
#include "summary/fleet_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "report/report_time.h"

namespace tormel::collector {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kTopTotalBucket = 33;
constexpr int kRatioOneBucket = 20;

// Bytes as 2^exponent: 1 B up to 16 EiB.
struct sizeParts {
  std::uint64_t value;
  const char* unit;
};
sizeParts partsOf(int exponentOfGiB) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Adding 30 turns an exponent of GiB into one of bytes: -1 gives 29, unit 2 and 2^9, so 512 MiB.
  // The unit stops at EiB, so 64 leaves 2^4 and reads 16 EiB.
  const int exponent = std::clamp(exponentOfGiB + 30, 0, 64);
  const int unit = std::min(exponent / 10, 6);
  return {std::uint64_t{1} << (exponent - unit * 10), units[unit]};
}

}  // namespace

std::optional<int> parseSummaryDays(std::string_view text) {
  // At most three digits keep days below 1000, so the sum cannot overflow before the limit is
  // checked.
  if (text.empty() || text.size() > 3 || text[0] == '0') {
    return std::nullopt;
  }
  int days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    days = days * 10 + (c - '0');
  }
  if (days > kMaximumSummaryDays) {
    return std::nullopt;
  }
  return days;
}

// days must be at least 1, since front() and back() need an element.
daySpan spanEndingAt(std::int64_t nowSeconds, int days) {
  daySpan span;
  for (int back = days - 1; back >= 0; --back) {
    span.days.push_back(dayOf(nowSeconds - back * kSecondsPerDay));
  }
  span.firstDay = span.days.front();
  span.lastDay = span.days.back();
  return span;
}

fleetView viewOf(const daySpan& span, std::span<const dayAggregates> stored) {
  // The keys are views into stored, which outlives the map. Of two entries for one day the later
  // wins.
  std::map<std::string_view, const dayAggregates*> byDay;
  for (const auto& day : stored) {
    byDay[day.day] = &day;
  }
  fleetView view;
  view.days.reserve(span.days.size());
  for (const auto& name : span.days) {
    fleetDay& shown = view.days.emplace_back();
    shown.day = name;
    const auto found = byDay.find(name);
    if (found == byDay.end()) {
      continue;
    }
    const dayAggregates& day = *found->second;
    shown.devices = day.devices;
    shown.totals = mergeSmallBuckets(day.totalBuckets);
    shown.ratios = mergeSmallBuckets(day.ratioBuckets);
    if (day.devices >= kMinimumShownDevices) {
      shown.percentiles = day.percentiles;
    }
  }
  return view;
}

// The pointer leads into view and is good only while view.days stays alive and unchanged.
const fleetDay* latestShownDay(const fleetView& view) {
  for (auto day = view.days.rbegin(); day != view.days.rend(); ++day) {
    if (!day->totals.empty()) {
      return &*day;
    }
  }
  return nullptr;
}

std::string sizeText(int exponentOfGiB) {
  const sizeParts parts = partsOf(exponentOfGiB);
  return fmt::format("{} {}", parts.value, parts.unit);
}

std::string totalRangeText(const shownBucket& group) {
  const sizeParts from = partsOf(group.firstBucket);
  const sizeParts to = partsOf(group.lastBucket + 1);
  if (std::string_view(from.unit) == to.unit) {
    return fmt::format("{}-{} {}", from.value, to.value, to.unit);
  }
  return fmt::format("{} {}-{} {}", from.value, from.unit, to.value, to.unit);
}

std::string ratioRangeText(const shownBucket& group) {
  if (fromPercent(group) == toPercent(group)) {
    return fmt::format("{} %", fromPercent(group));
  }
  return fmt::format("{}-{} %", fromPercent(group), toPercent(group));
}

std::uint64_t fromBytes(const shownBucket& group) {
  return std::uint64_t{1} << std::clamp(group.firstBucket + 30, 0, 63);
}

std::optional<std::uint64_t> toBytes(const shownBucket& group) {
  if (group.lastBucket >= kTopTotalBucket) {
    return std::nullopt;
  }
  // 31 is the 30 from GiB to bytes plus 1 for the bucket's upper end: lastBucket 4 gives 2^35,
  // which is 32 GiB.
  return std::uint64_t{1} << std::clamp(group.lastBucket + 31, 0, 63);
}

int fromPercent(const shownBucket& group) {
  return std::clamp(group.firstBucket, 0, kRatioOneBucket) * 5;
}

int toPercent(const shownBucket& group) {
  // Bucket 20 would end at 105, so the cap makes the group {20, 20} run from 100 to 100, which
  // ratioRangeText prints as one number.
  return std::min((std::clamp(group.lastBucket, 0, kRatioOneBucket) + 1) * 5, 100);
}

}  // namespace tormel::collector
