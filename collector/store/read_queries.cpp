/*
 * Reads the per-day aggregate tables through a rowSource and merges them into one dayAggregates
 * per day. Four queries run in turn over the same day range, and their rows meet in a map keyed by
 * the day's text, so a day with usable rows in just one table still gets an entry. Numbers arrive
 * as text and are parsed strictly: the first failed query or malformed number ends the read with
 * an error, not a partial result. The count of devices since a second shares only the parsing.
 */
#include "store/read_queries.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "base/text.h"

namespace tormel::collector {
namespace {

// BETWEEN takes in both ends, so equal first and last days read one day.
constexpr std::string_view devicesSql =
    "SELECT day, devices FROM daily_devices WHERE day BETWEEN $1 AND $2 ORDER BY day";
constexpr std::string_view totalsSql =
    "SELECT day, bucket, devices FROM daily_total_histogram WHERE day BETWEEN $1 AND $2 "
    "ORDER BY day, bucket";
constexpr std::string_view ratiosSql =
    "SELECT day, bucket, devices FROM daily_ratio_histogram WHERE day BETWEEN $1 AND $2 "
    "ORDER BY day, bucket";
constexpr std::string_view percentilesSql =
    "SELECT day, p10, p50, p90 FROM daily_ratio_percentiles WHERE day BETWEEN $1 AND $2 "
    "ORDER BY day";
// A count without GROUP BY gives one row even when no report matches, which devicesSinceWith
// relies on.
constexpr std::string_view devicesSinceSql =
    "SELECT count(DISTINCT device_id) FROM reports WHERE reported_at_s >= $1";

Error notNumber(std::string_view what, std::string_view text) {
  return unavailableError(
      fmt::format("aggregates: {} is not a number: {}", what, text::clipped(text)));
}

template <class Number>
Result<Number> numberOf(std::string_view what, std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "12x" yields 12 but stops at the x. A NULL, read as
  // "", and a number too large for the type fail through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return notNumber(what, text);
  }
  return value;
}

// A count kept in a BIGINT column: negative ones cannot be there past the
// tables' checks, and read as none should a file hold one anyway.
Result<std::uint64_t> countOf(std::string_view text) {
  TORMEL_TRY_ASSIGN(auto count, numberOf<std::int64_t>("devices", text));
  return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
}

Result<double> shareOf(std::string_view text) {
  TORMEL_TRY_ASSIGN(auto share, numberOf<double>("percentile", text));
  // from_chars accepts "nan" for a double, and a NaN compares false with both bounds, so isfinite
  // has to catch it.
  if (!std::isfinite(share) || share < 0 || share > 1) {
    return notNumber("percentile", text);
  }
  return share;
}

// One histogram's rows into the days', every bucket inside its table's range
// and none empty.
Status addBuckets(const std::vector<std::vector<std::string>>& rows, int lowest, int highest,
                  std::map<std::string, dayAggregates>& days,
                  std::vector<bucketCount> dayAggregates::*buckets) {
  for (const auto& row : rows) {
    if (row.size() != 3) {
      return unavailableError("aggregates: a histogram row of another shape");
    }
    TORMEL_TRY_ASSIGN(auto bucket, numberOf<int>("bucket", row[1]));
    TORMEL_TRY_ASSIGN(auto devices, countOf(row[2]));
    // Skipped before the map is touched, so such a row alone creates no day. A stored count of -4
    // comes from countOf as 0 and is dropped here too.
    if (bucket < lowest || bucket > highest || devices == 0) {
      continue;
    }
    auto& day = days[row[0]];
    day.day = row[0];
    (day.*buckets).push_back({bucket, devices});
  }
  return {};
}

}  // namespace

bool isDayText(std::string_view day) {
  // The shape alone is checked, not the calendar: 2027-02-31 passes. Testing the length first
  // keeps the fixed positions in bounds.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
    return false;
  }
  for (std::size_t i = 0; i < day.size(); ++i) {
    if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) {
      return false;
    }
  }
  return true;
}

Result<std::vector<dayAggregates>> readAggregatesWith(rowSource& source, std::string_view firstDay,
                                                      std::string_view lastDay) {
  if (!isDayText(firstDay) || !isDayText(lastDay)) {
    return rejectedError("aggregates: a day is YYYY-MM-DD");
  }
  const std::vector<std::string> range = {std::string(firstDay), std::string(lastDay)};
  // Fixed-width days sort as text in calendar order, so walking the map yields the oldest day
  // first.
  std::map<std::string, dayAggregates> days;
  TORMEL_TRY_ASSIGN(auto deviceRows, source.queryRows(std::string(devicesSql), range));
  for (const auto& row : deviceRows) {
    if (row.size() != 2) {
      return unavailableError("aggregates: a devices row of another shape");
    }
    // The map makes a day on first use, whichever query meets it first, so each place that fills a
    // day also sets its name.
    auto& day = days[row[0]];
    day.day = row[0];
    TORMEL_TRY_ASSIGN(day.devices, countOf(row[1]));
  }
  TORMEL_TRY_ASSIGN(auto totalRows, source.queryRows(std::string(totalsSql), range));
  TORMEL_TRY(addBuckets(totalRows, -30, 33, days, &dayAggregates::totalBuckets));
  TORMEL_TRY_ASSIGN(auto ratioRows, source.queryRows(std::string(ratiosSql), range));
  TORMEL_TRY(addBuckets(ratioRows, 0, 20, days, &dayAggregates::ratioBuckets));
  TORMEL_TRY_ASSIGN(auto percentileRows, source.queryRows(std::string(percentilesSql), range));
  for (const auto& row : percentileRows) {
    if (row.size() != 4) {
      return unavailableError("aggregates: a percentiles row of another shape");
    }
    ratioPercentiles percentiles;
    TORMEL_TRY_ASSIGN(percentiles.p10, shareOf(row[1]));
    TORMEL_TRY_ASSIGN(percentiles.p50, shareOf(row[2]));
    TORMEL_TRY_ASSIGN(percentiles.p90, shareOf(row[3]));
    auto& day = days[row[0]];
    day.day = row[0];
    day.percentiles = percentiles;
  }
  std::vector<dayAggregates> ordered;
  ordered.reserve(days.size());
  for (auto& [name, day] : days) {
    ordered.push_back(std::move(day));
  }
  return ordered;
}

Result<std::uint64_t> devicesSinceWith(rowSource& source, std::int64_t seconds) {
  TORMEL_TRY_ASSIGN(auto rows,
                    source.queryRows(std::string(devicesSinceSql), {std::to_string(seconds)}));
  if (rows.size() != 1 || rows[0].size() != 1) {
    return unavailableError("devices since: no count came back");
  }
  return countOf(rows[0][0]);
}

}  // namespace tormel::collector
