/*
 * Writes one fleetView as JSON, as CSV or as a plain table. The three summary functions walk
 * view.days in order and take their range labels from totalRangeText and ratioRangeText, so a
 * group has the same name in each form. A day without percentiles or groups keeps its row, with
 * null, empty or dash values in their place. Nothing is merged or withheld here: the view must
 * already be fit to show.
 */
#include "summary/formats.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tormel::collector {
namespace {

nlohmann::json totalsJson(const std::vector<shownBucket>& groups) {
  // Starts as an array and not as null, so a day without groups is written as [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& group : groups) {
    // Unset when the group reaches the top bucket, and then written as null, since 2^64 does not
    // fit the integer type.
    const auto to = toBytes(group);
    list.push_back({{"first_bucket", group.firstBucket},
                    {"last_bucket", group.lastBucket},
                    {"from_bytes", fromBytes(group)},
                    {"to_bytes", to ? nlohmann::json(*to) : nlohmann::json(nullptr)},
                    {"label", totalRangeText(group)},
                    {"devices", group.devices}});
  }
  return list;
}

nlohmann::json ratiosJson(const std::vector<shownBucket>& groups) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& group : groups) {
    list.push_back({{"first_bucket", group.firstBucket},
                    {"last_bucket", group.lastBucket},
                    {"from_percent", fromPercent(group)},
                    {"to_percent", toPercent(group)},
                    {"label", ratioRangeText(group)},
                    {"devices", group.devices}});
  }
  return list;
}

// "8-16 GiB: 7; 16 GiB-16 EiB: 5": no comma, so a CSV field needs no quotes.
template <class Label>
std::string groupsText(const std::vector<shownBucket>& groups, Label label,
                       std::string_view separator) {
  std::string text;
  for (const auto& group : groups) {
    // A separator goes in front of each group but the first, so no groups at all give an empty
    // text.
    if (!text.empty()) {
      text += separator;
    }
    text += fmt::format("{}: {}", label(group), group.devices);
  }
  return text;
}

}  // namespace

std::string percentText(double ratio) {
  // Rounds for reading, 0.35 to 35.0 %; the JSON and the CSV carry the unrounded ratio instead.
  return fmt::format("{:.1f} %", ratio * 100);
}

std::string summaryJson(const fleetView& view) {
  nlohmann::json days = nlohmann::json::array();
  for (const auto& day : view.days) {
    // Stays null for a day whose percentiles are withheld, so the key is present on every day.
    nlohmann::json percentiles = nullptr;
    if (day.percentiles) {
      percentiles = {{"p10", day.percentiles->p10},
                     {"p50", day.percentiles->p50},
                     {"p90", day.percentiles->p90}};
    }
    days.push_back({{"day", day.day},
                    {"devices", day.devices},
                    {"total_buckets", totalsJson(day.totals)},
                    {"ratio_buckets", ratiosJson(day.ratios)},
                    {"percentiles", percentiles}});
  }
  // The days are tested first because front() and back() need an element. nlohmann::json sorts
  // object keys, so the order written here is not the order in the output.
  nlohmann::json document = {
      {"first_day", view.days.empty() ? "" : view.days.front().day},
      {"last_day", view.days.empty() ? "" : view.days.back().day},
      {"minimum_bucket_devices", kMinimumShownDevices},
      {"days", days},
  };
  return document.dump() + "\n";
}

std::string summaryCsv(const fleetView& view) {
  std::string text = "day,devices,p10,p50,p90,total_buckets,ratio_buckets\r\n";
  for (const auto& day : view.days) {
    // Two commas make three empty fields, so a row without percentiles still has the seven columns
    // of the header.
    std::string percentiles = ",,";
    if (day.percentiles) {
      // A plain {} writes the shortest decimal that reads back as the same double, such as 0.35,
      // or 1 for 1.0.
      percentiles =
          fmt::format("{},{},{}", day.percentiles->p10, day.percentiles->p50, day.percentiles->p90);
    }
    text += fmt::format("{},{},{},{},{}\r\n", day.day, day.devices, percentiles,
                        groupsText(day.totals, totalRangeText, "; "),
                        groupsText(day.ratios, ratioRangeText, "; "));
  }
  return text;
}

std::string summaryTable(const fleetView& view) {
  std::string text = fmt::format("{:<10}  {:>8}  {:>7}  {:>7}  {:>7}  {}\n", "day", "devices",
                                 "p10", "p50", "p90", "RAM sizes; available share");
  for (const auto& day : view.days) {
    std::string p10 = "-";
    std::string p50 = "-";
    std::string p90 = "-";
    if (day.percentiles) {
      p10 = percentText(day.percentiles->p10);
      p50 = percentText(day.percentiles->p50);
      p90 = percentText(day.percentiles->p90);
    }
    // Here commas part the groups of one histogram, which leaves the semicolon to part the total
    // sizes from the ratios.
    std::string buckets = groupsText(day.totals, totalRangeText, ", ");
    if (!day.ratios.empty()) {
      buckets += "; " + groupsText(day.ratios, ratioRangeText, ", ");
    }
    // The widths have to match those of the header line above, or the columns no longer line up.
    text += fmt::format("{:<10}  {:>8}  {:>7}  {:>7}  {:>7}  {}\n", day.day, day.devices, p10, p50,
                        p90, buckets.empty() ? "-" : buckets);
  }
  text += fmt::format("Buckets of fewer than {} devices are shown merged with a neighbour.\n",
                      kMinimumShownDevices);
  return text;
}

}  // namespace tormel::collector
