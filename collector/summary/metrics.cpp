/*
 * Writes the collector's counters and the newest shown fleet day in the Prometheus text format.
 * metricsText calls family once for a metric and then writes its samples right after it, directly
 * or through counter, snapshotHistogram and groupsHistogram. Everything is appended to one string,
 * so the order of the calls is the order of the output. Fleet metrics are left out when the input
 * has no fleet; the others are always written.
 */
#include "summary/metrics.h"

#include <fmt/format.h>

namespace tormel::collector {
namespace {

// Both family and sample put this in front, so names are passed without it and the two stay in
// step.
constexpr std::string_view kPrefix = "ram_tormel_collector_";

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help,
                 kPrefix, name, type);
}

// labels goes out as it stands, without escaping, so callers pass finished name="value" text.
// Empty labels also drop the braces.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "{}{}{}{}{} {}\n", kPrefix, name,
                 labels.empty() ? "" : "{", labels, labels.empty() ? "" : "}", value);
}

// For a metric with a single sample without labels; metrics split by a label call family once and
// sample for each value.
void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  family(out, name, "counter", help);
  sample(out, name, "", value);
}

void snapshotHistogram(std::string& out, std::string_view name, std::string_view help,
                       const histogramSnapshot& snapshot) {
  family(out, name, "histogram", help);
  for (std::size_t i = 0; i < snapshot.upperBounds.size(); ++i) {
    // The counts are already cumulative and are not added up here. A bound without a count of its
    // own gets the total.
    sample(out, std::string(name) + "_bucket", fmt::format("le=\"{}\"", snapshot.upperBounds[i]),
           i < snapshot.cumulativeCounts.size() ? snapshot.cumulativeCounts[i] : snapshot.count);
  }
  // The +Inf bucket has to equal _count, so both come from snapshot.count.
  sample(out, std::string(name) + "_bucket", "le=\"+Inf\"", snapshot.count);
  // Written without sample, whose integer parameter would cut off a fraction of the sum.
  fmt::format_to(std::back_inserter(out), "{}{}_sum {}\n", kPrefix, name, snapshot.sum);
  sample(out, std::string(name) + "_count", "", snapshot.count);
}

// A merged histogram as cumulative buckets: one bound per shown group, the
// last group's bound +Inf.
template <class Bound>
void groupsHistogram(std::string& out, std::string_view name, std::string_view help,
                     const std::vector<shownBucket>* groups, Bound bound) {
  // Comes before the early return, so the metric is described even when there is no group to show.
  family(out, name, "histogram", help);
  if (groups == nullptr || groups->empty()) {
    return;
  }
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    // Shown groups hold their own devices, while histogram buckets count everything up to their
    // bound: groups of 10, 25 and 5 are written as 10, 35 and 40.
    cumulative += (*groups)[i].devices;
    // bound is not called for the last group. The total histogram relies on this, because its
    // bound dereferences toBytes, which is unset for a group that reaches bucket 33; with
    // ascending groups only the last one can.
    const std::string le = i + 1 == groups->size() ? "+Inf" : bound((*groups)[i]);
    sample(out, std::string(name) + "_bucket", fmt::format("le=\"{}\"", le), cumulative);
  }
  sample(out, std::string(name) + "_count", "", cumulative);
}

}  // namespace

std::string metricsText(const metricsInput& input) {
  std::string out;
  if (input.fleet) {
    family(out, "fleet_devices_active", "gauge",
           "Distinct devices with a report in the window before now.");
    sample(out, "fleet_devices_active", "window=\"1h\"", input.fleet->devicesLastHour);
    sample(out, "fleet_devices_active", "window=\"24h\"", input.fleet->devicesLastDay);
    // Points into input and copies nothing; null makes both histograms below write their
    // description only.
    const fleetDay* latest = input.fleet->latestDay ? &*input.fleet->latestDay : nullptr;
    groupsHistogram(out, "fleet_total_bytes",
                    "Devices by total memory in bytes on the newest day shown, buckets of fewer "
                    "than 5 devices merged.",
                    latest ? &latest->totals : nullptr,
                    [](const shownBucket& group) { return fmt::format("{}", *toBytes(group)); });
    groupsHistogram(out, "fleet_available_ratio",
                    "Devices by available / total memory on the newest day shown, buckets of "
                    "fewer than 5 devices merged.",
                    latest ? &latest->ratios : nullptr, [](const shownBucket& group) {
                      // Turns percent back into a ratio: a group that ends at bucket 10 has
                      // toPercent 55 and the bound 0.55.
                      return fmt::format("{}", toPercent(group) / 100.0);
                    });
  }
  family(out, "reports_total", "counter", "Reports received, by their answer.");
  // Writes a sample for each outcome even at zero, so a series exists before its first event.
  for (const auto& [outcome, count] : {std::pair{"accepted", input.reports.accepted},
                                       std::pair{"duplicate", input.reports.duplicate},
                                       std::pair{"invalid", input.reports.invalid},
                                       std::pair{"throttled", input.reports.throttled},
                                       std::pair{"unavailable", input.reports.unavailable},
                                       std::pair{"rejected", input.reports.rejected}}) {
    sample(out, "reports_total", fmt::format("outcome=\"{}\"", outcome), count);
  }
  snapshotHistogram(out, "batch_size_reports", "Reports per batch of the writer.",
                    input.writer.batchSize);
  snapshotHistogram(out, "commit_duration_seconds", "Seconds per committed transaction.",
                    input.writer.commitSeconds);
  family(out, "commits_total", "counter", "Transactions of the writer, by their end.");
  sample(out, "commits_total", "result=\"committed\"", input.writer.commits);
  sample(out, "commits_total", "result=\"failed\"", input.writer.failedCommits);
  family(out, "writer_waiting_reports", "gauge", "Reports handed to the writer and not answered.");
  sample(out, "writer_waiting_reports", "", input.writer.waiting);
  counter(out, "connections_total", "Connections accepted and served.", input.server.connections);
  counter(out, "refused_connections_total", "Connections closed at the connection cap.",
          input.server.refusedConnections);
  family(out, "tls_handshakes_total", "counter", "TLS handshakes, by their end.");
  // Full handshakes are those not resumed: 10 with 4 resumed give 6. The min keeps the unsigned
  // difference at 0 if the resumed count is ever the larger one, where it would otherwise wrap to
  // a huge number.
  sample(
      out, "tls_handshakes_total", "result=\"full\"",
      input.server.handshakes - std::min(input.server.handshakes, input.server.resumedHandshakes));
  sample(out, "tls_handshakes_total", "result=\"resumed\"", input.server.resumedHandshakes);
  sample(out, "tls_handshakes_total", "result=\"failed\"", input.server.failedHandshakes);
  counter(out, "http_requests_total", "HTTP requests answered.", input.server.requests);
  counter(out, "certificate_reloads_total", "Certificate and key pairs read again and in force.",
          input.server.certificateReloads);
  family(out, "database_up", "gauge",
         "1 when the database answered the writer's last transaction and this scrape's query.");
  sample(out, "database_up", "", input.databaseUp ? 1 : 0);
  return out;
}

}  // namespace tormel::collector
