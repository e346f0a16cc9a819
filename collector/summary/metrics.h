#pragma once

// GET /metrics: Prometheus' text exposition (version 0.0.4) of the fleet
// and of the collector itself. The fleet's histograms are the newest shown
// day's, with its small buckets merged as everywhere else (merge.h): a
// merged group is one `le` bound, so no bucket boundary stands for fewer
// than kMinimumShownDevices devices. They carry no _sum: the aggregates keep
// counts, not sums.

#include <cstdint>
#include <optional>
#include <string>

#include "server/server.h"
#include "summary/fleet_view.h"
#include "writer/batch_writer.h"

namespace tormel::collector {

// Reports by their answer since the start.
struct reportOutcomes {
  std::uint64_t accepted = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t invalid = 0;
  std::uint64_t throttled = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t rejected = 0;
};

struct fleetNow {
  std::uint64_t devicesLastHour = 0;
  std::uint64_t devicesLastDay = 0;
  std::optional<fleetDay> latestDay;  // the newest day with a histogram to show
};

struct metricsInput {
  // Unset when the database did not answer: the fleet's series are left out.
  std::optional<fleetNow> fleet;
  reportOutcomes reports;
  writerCounters writer;
  serverCounters server;
  bool databaseUp = false;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const metricsInput& input);

}  // namespace tormel::collector
