/*
 * Checks the metrics text by parsing it back instead of comparing whole strings. Each test starts
 * from the fixed input of testInput(), changes it where it needs to, runs metricsText() on it and
 * hands the text to parse(), which records a failure for every malformed line as it goes. named()
 * and bucketsOf() then pick samples out of the parsed result, and bucketsOf() also checks the
 * rules a histogram has to keep. The helpers share no state, so the order of the tests does not
 * matter.
 */
#include "summary/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "summary/test_fleet.h"

namespace tormel::collector {
namespace {

// The name is kept as written, suffix included, so a histogram's samples are looked up with
// _bucket, _count or _sum at the end.
struct parsedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<parsedSample> samples;
};

// Parses the text format strictly enough to catch a malformed line: every
// sample belongs to a family announced with HELP and TYPE before it.
exposition parse(const std::string& text) {
  // This function returns a value, so only the EXPECT macros work in it: a bad line is recorded,
  // parsing goes on and the caller's checks still run.
  exposition parsed;
  std::set<std::string> helped;
  const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+");
  const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)");
  // A label value holding a backslash does not match, so an escaped character makes the whole line
  // count as malformed. An empty line matches none of the patterns and fails too.
  const std::regex sampleLine(
      "([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\\{((?:[a-zA-Z_][a-zA-Z0-9_]*=\"[^\"\\\\\\n]*\",?)*)\\})? "
      "(-?[0-9.e+]+|\\+Inf)");
  const std::regex label("([a-zA-Z_][a-zA-Z0-9_]*)=\"([^\"]*)\"");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      helped.insert(match[1]);
    } else if (std::regex_match(line, match, type)) {
      EXPECT_TRUE(helped.contains(match[1])) << "TYPE before HELP: " << line;
      EXPECT_FALSE(parsed.types.contains(match[1])) << "family twice: " << line;
      parsed.types[match[1]] = match[2];
    } else if (std::regex_match(line, match, sampleLine)) {
      parsedSample sample{match[1], {}, std::stod(match[3])};
      // The regex iterator points into this string, so it has to be a named copy that outlives the
      // loop. A sample without labels gives an empty string and no rounds.
      const std::string labels = match[2];
      for (auto it = std::sregex_iterator(labels.begin(), labels.end(), label);
           it != std::sregex_iterator(); ++it) {
        sample.labels[(*it)[1]] = (*it)[2];
      }
      std::string family = sample.name;
      // A name is cut only while it is not an announced family itself. A histogram's _bucket
      // sample loses that suffix, is then found, and the later suffixes leave it alone; a counter
      // is found at once and keeps its whole name.
      for (const char* suffix : {"_bucket", "_count", "_sum"}) {
        if (!parsed.types.contains(family) && family.ends_with(suffix)) {
          family.resize(family.size() - std::string_view(suffix).size());
        }
      }
      EXPECT_TRUE(parsed.types.contains(family)) << "no TYPE for " << line;
      parsed.samples.push_back(sample);
    } else {
      ADD_FAILURE() << "not a line of the exposition: " << line;
    }
  }
  return parsed;
}

// Keeps the order of the text, which the tests rely on where they index the result. A name that
// does not occur gives an empty vector.
std::vector<parsedSample> named(const exposition& parsed, const std::string& name) {
  std::vector<parsedSample> found;
  for (const auto& sample : parsed.samples) {
    if (sample.name == name) {
      found.push_back(sample);
    }
  }
  return found;
}

// A histogram's buckets as (le, cumulative count): ascending bounds,
// non-decreasing counts, +Inf last and equal to _count.
std::vector<std::pair<std::string, double>> bucketsOf(const exposition& parsed,
                                                      const std::string& name) {
  std::vector<std::pair<std::string, double>> buckets;
  // Minus infinity lets any finite first bound pass the strict comparison below.
  double lastBound = -INFINITY;
  double lastCount = 0;
  for (const auto& sample : named(parsed, name + "_bucket")) {
    // The bound is returned as it was spelled, so the tests compare its exact text; the number
    // serves only to check the order.
    const std::string le = sample.labels.at("le");
    const double bound = le == "+Inf" ? INFINITY : std::stod(le);
    EXPECT_GT(bound, lastBound) << name;
    EXPECT_GE(sample.value, lastCount) << name;
    lastBound = bound;
    lastCount = sample.value;
    buckets.emplace_back(le, sample.value);
  }
  // A histogram without buckets causes no failure here, only an empty result, so a test that needs
  // the buckets must compare the returned list.
  if (!buckets.empty()) {
    EXPECT_EQ(buckets.back().first, "+Inf") << name;
    const auto count = named(parsed, name + "_count");
    EXPECT_EQ(count.size(), 1u) << name;
    if (!count.empty()) {
      EXPECT_EQ(count[0].value, buckets.back().second) << name;
    }
  }
  return buckets;
}

metricsInput testInput() {
  metricsInput input;
  const fleetView view = testing::testFleet();
  // latestShownDay() points into the local view, so the day is copied out before the view goes.
  // The dereference needs the test fleet to have a day to show.
  input.fleet = fleetNow{7, 30, *latestShownDay(view)};
  // In the order of the struct's fields, and all different, so that two swapped outcomes would be
  // noticed.
  input.reports = {10, 2, 3, 4, 5, 6};
  // The observations fall into the bucket up to 1, the one up to 100 and the one above all bounds:
  // cumulated 1, 1, 2 and 3, with a sum of 5051.
  histogram batches({1, 10, 100});
  batches.observe(1);
  batches.observe(50);
  batches.observe(5000);
  input.writer.batchSize = batches.snapshot();
  input.writer.commitSeconds = histogram({0.001, 0.01}).snapshot();
  input.writer.commits = 9;
  input.server.handshakes = 5;
  input.server.resumedHandshakes = 2;
  input.databaseUp = true;
  return input;
}

TEST(MetricsText, ParsesAsTheExpositionFormatWithEveryFamilyTyped) {
  const exposition parsed = parse(metricsText(testInput()));
  // Whole maps are compared, so a family that is added, dropped or given another type fails here
  // until this list is changed with it.
  const std::map<std::string, std::string> expected = {
      {"ram_tormel_collector_fleet_devices_active", "gauge"},
      {"ram_tormel_collector_fleet_total_bytes", "histogram"},
      {"ram_tormel_collector_fleet_available_ratio", "histogram"},
      {"ram_tormel_collector_reports_total", "counter"},
      {"ram_tormel_collector_batch_size_reports", "histogram"},
      {"ram_tormel_collector_commit_duration_seconds", "histogram"},
      {"ram_tormel_collector_commits_total", "counter"},
      {"ram_tormel_collector_writer_waiting_reports", "gauge"},
      {"ram_tormel_collector_connections_total", "counter"},
      {"ram_tormel_collector_refused_connections_total", "counter"},
      {"ram_tormel_collector_tls_handshakes_total", "counter"},
      {"ram_tormel_collector_http_requests_total", "counter"},
      {"ram_tormel_collector_certificate_reloads_total", "counter"},
      {"ram_tormel_collector_database_up", "gauge"},
  };
  EXPECT_EQ(parsed.types, expected);
  std::map<std::string, double> outcomes;
  for (const auto& sample : named(parsed, "ram_tormel_collector_reports_total")) {
    outcomes[sample.labels.at("outcome")] = sample.value;
  }
  EXPECT_EQ(outcomes, (std::map<std::string, double>{{"accepted", 10},
                                                     {"duplicate", 2},
                                                     {"invalid", 3},
                                                     {"throttled", 4},
                                                     {"unavailable", 5},
                                                     {"rejected", 6}}));
  const auto active = named(parsed, "ram_tormel_collector_fleet_devices_active");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].labels.at("window"), "1h");
  EXPECT_EQ(active[0].value, 7);
  EXPECT_EQ(active[1].value, 30);
  EXPECT_EQ(named(parsed, "ram_tormel_collector_database_up")[0].value, 1);
  EXPECT_EQ(
      bucketsOf(parsed, "ram_tormel_collector_batch_size_reports"),
      (std::vector<std::pair<std::string, double>>{{"1", 1}, {"10", 1}, {"100", 2}, {"+Inf", 3}}));
  EXPECT_EQ(named(parsed, "ram_tormel_collector_batch_size_reports_sum")[0].value, 5051);
  // Called for its checks of order, +Inf and _count alone; nothing was observed in this histogram.
  bucketsOf(parsed, "ram_tormel_collector_commit_duration_seconds");
  // The full handshakes are derived: 5 in all less 2 resumed leaves 3.
  std::map<std::string, double> handshakes;
  for (const auto& sample : named(parsed, "ram_tormel_collector_tls_handshakes_total")) {
    handshakes[sample.labels.at("result")] = sample.value;
  }
  EXPECT_EQ(handshakes,
            (std::map<std::string, double>{{"full", 3}, {"resumed", 2}, {"failed", 0}}));
}

TEST(MetricsText, TheFleetHistogramsHaveNoBucketOfFewerThanFiveDevices) {
  const exposition parsed = parse(metricsText(testInput()));
  // The newest day: totals all in one group of 12, ratios 7 and 5.
  EXPECT_EQ(bucketsOf(parsed, "ram_tormel_collector_fleet_total_bytes"),
            (std::vector<std::pair<std::string, double>>{{"+Inf", 12}}));
  EXPECT_EQ(bucketsOf(parsed, "ram_tormel_collector_fleet_available_ratio"),
            (std::vector<std::pair<std::string, double>>{{"0.55", 7}, {"+Inf", 12}}));

  metricsInput busy = testInput();
  busy.fleet->latestDay = testing::testFleet().days[0];
  const exposition many = parse(metricsText(busy));
  const auto totals = bucketsOf(many, "ram_tormel_collector_fleet_total_bytes");
  EXPECT_EQ(totals, (std::vector<std::pair<std::string, double>>{
                        {"8589934592", 10}, {"17179869184", 35}, {"+Inf", 40}}));
  // The counts are cumulative, so a bucket's own devices are the step from the bound before it:
  // 10, 25 and 5 for this day.
  double before = 0;
  for (const auto& [le, count] : totals) {
    EXPECT_GE(count - before, kMinimumShownDevices) << le;
    before = count;
  }
}

TEST(MetricsText, ADatabaseDownLeavesTheFleetOutAndSaysSo) {
  metricsInput input = testInput();
  // The missing fleet and the database flag are separate inputs, so the test sets both. The
  // collector's own counters must still come out, all six outcomes of them.
  input.fleet.reset();
  input.databaseUp = false;
  const exposition parsed = parse(metricsText(input));
  EXPECT_FALSE(parsed.types.contains("ram_tormel_collector_fleet_devices_active"));
  EXPECT_EQ(named(parsed, "ram_tormel_collector_database_up")[0].value, 0);
  EXPECT_EQ(named(parsed, "ram_tormel_collector_reports_total").size(), 6u);
}

}  // namespace
}  // namespace tormel::collector
