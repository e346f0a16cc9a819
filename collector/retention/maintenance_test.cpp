/*
 * Tests the retention plan on its own, then whole passes against a SQLite file with a clock the
 * test sets, then the log lines with a store that fails on demand, and last the background thread.
 * Most tests call runPass directly, so each pass has finished before its effects are checked.
 * Reports go in through a store separate from the one retention holds, and results are read back
 * from the database file with SQL.
 */
#include "retention/maintenance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sqlite_rows.h"
#include "store/report_fields.h"
#include "store/sqlite_store.h"
#include "testsupport.h"
#include "timing.h"

namespace tormel::collector {
namespace {

using tormel::testing::tempDir;
using rows = std::vector<std::vector<std::string>>;

constexpr std::uint64_t gib = 1ULL << 30;

// Seconds since the epoch for a UTC time of that day; the day must be valid, since its value is
// taken unchecked.
std::int64_t at(const std::string& day, int hour, int minute = 0) {
  return dayStartOf(day).value() + hour * 3600 + minute * 60;
}

// The device number is padded to 32 hex digits, and both time fields come from the same day and
// hour, so they agree.
ramReport reportAt(int device, const std::string& day, int hour, std::uint64_t total) {
  ramReport report;
  report.deviceId = fmt::format("{:032x}", device);
  report.totalBytes = total;
  report.availableBytes = total / 2;
  report.reportedAtSeconds = at(day, hour);
  report.reportedAt = fmt::format("{}T{:02d}:00:00Z", day, hour);
  return report;
}

// The cases pin down the change at 01:00, which is 24 hours plus the one-hour margin after the
// older day's end. They also cross a leap day and a century: 36500 days before 2026-01-01 falls 25
// days short of a hundred years, as that span has 25 leap days.
TEST(MaintenancePlan, RefreshesTheOpenRecentDaysAndSealsTheRest) {
  struct item {
    std::int64_t now;
    int keepDays;
    maintenancePlan plan;
  };
  const std::vector<item> cases = {
      // Past midnight the day before yesterday may still take a report
      // within the margin.
      {at("2026-01-05", 0, 30),
       20,
       {{"2026-01-05", "2026-01-04", "2026-01-03"}, "2026-01-03", "2025-12-16"}},
      // Keeping one day deletes no day still open.
      {at("2026-01-05", 0, 59),
       1,
       {{"2026-01-05", "2026-01-04", "2026-01-03"}, "2026-01-03", "2026-01-03"}},
      {at("2026-01-05", 1, 0), 1, {{"2026-01-05", "2026-01-04"}, "2026-01-04", "2026-01-04"}},
      // From one o'clock no report can reach it: it is sealed.
      {at("2026-01-05", 1, 0), 20, {{"2026-01-05", "2026-01-04"}, "2026-01-04", "2025-12-16"}},
      {at("2026-01-05", 23, 59), 3, {{"2026-01-05", "2026-01-04"}, "2026-01-04", "2026-01-02"}},
      {at("2024-03-01", 12), 1, {{"2024-03-01", "2024-02-29"}, "2024-02-29", "2024-02-29"}},
      {at("2026-01-01", 0),
       36500,
       {{"2026-01-01", "2025-12-31", "2025-12-30"}, "2025-12-30", "1926-01-26"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dayOf(c.now));
    EXPECT_EQ(planAt(c.now, c.keepDays), c.plan);
  }
}

// A SQLite store in a temporary directory, the clock the test's.
class maintenanceWithClock : public ::testing::Test {
 protected:
  std::string database() const { return dir / "reports.db"; }

  // Each call opens another store on the same file, so what insert writes is there for the store
  // that retention keeps open.
  Result<std::unique_ptr<reportStore>> openTheStore() const { return openSqliteStore(database()); }

  // The callbacks hold this, so the returned object must not outlive the fixture. The log callback
  // appends to lines without a lock, which suits passes run on the test's own thread.
  maintenance make(int keepDays) {
    maintenanceOptions options;
    options.keepDays = keepDays;
    options.clock = [this] { return now.load(); };
    options.log = [this](const std::string& line) { lines.push_back(line); };
    return maintenance([this] { return openTheStore(); }, options);
  }

  // A failed ASSERT leaves this helper only; the calling test goes on.
  void insert(const std::vector<ramReport>& reports) {
    auto store = openTheStore();
    ASSERT_TRUE(store.ok()) << store.error().text;
    auto done = (*store)->insertBatch(reports);
    ASSERT_TRUE(done.ok()) << done.error().text;
  }

  rows query(const std::string& sql) const { return tormel::testing::sqliteRows(database(), sql); }

  // Sorted by day, so the tests can pick a day by its position.
  rows devicesByDay() const { return query("SELECT day, devices FROM daily_devices ORDER BY day"); }

  tempDir dir;
  // Atomic because the thread test reads it from the maintenance thread.
  std::atomic<std::int64_t> now{0};
  std::vector<std::string> lines;
};

// Thirteen reports go in: three devices on each of four days and one on the fifth. With three days
// kept, noon on the 5th puts the cut at the 2nd, so the three rows of the 1st go and ten remain,
// while the rollup of the 1st stays.
TEST_F(maintenanceWithClock, RefreshesSealsAndPrunesAsTheClockMoves) {
  std::vector<ramReport> reports;
  for (const std::string day : {"2026-01-01", "2026-01-02", "2026-01-03", "2026-01-04"}) {
    for (int device = 1; device <= 3; ++device) {
      reports.push_back(reportAt(device, day, 10, 8 * gib));
    }
  }
  reports.push_back(reportAt(1, "2026-01-05", 9, 8 * gib));
  insert(reports);
  now = at("2026-01-05", 12);
  maintenance retention = make(3);

  // The first pass prunes at once: the first of January goes, rolled up.
  retention.runPass();
  EXPECT_EQ(devicesByDay(), (rows{{"2026-01-01", "3"},
                                  {"2026-01-02", "3"},
                                  {"2026-01-03", "3"},
                                  {"2026-01-04", "3"},
                                  {"2026-01-05", "1"}}));
  // 25 hours before noon on the 5th is still the 4th, so the days before the 4th are sealed.
  EXPECT_EQ(query("SELECT day FROM sealed_days ORDER BY day"),
            (rows{{"2026-01-01"}, {"2026-01-02"}, {"2026-01-03"}}));
  EXPECT_EQ(query("SELECT count(*) FROM reports WHERE reported_at < '2026-01-02'"), (rows{{"0"}}));
  EXPECT_EQ(query("SELECT count(*) FROM reports"), (rows{{"10"}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "retention: kept the days from 2026-01-02: 1 days rolled up a last time, 3 rows "
            "deleted, 0 partitions dropped");

  // Five minutes on: today follows its new device, a sealed day does not
  // take a late report, and nothing is pruned within the hour.
  insert({reportAt(2, "2026-01-05", 11, 8 * gib), reportAt(4, "2026-01-03", 23, gib),
          reportAt(5, "2026-01-01", 23, gib)});
  now = at("2026-01-05", 12, 5);
  retention.runPass();
  EXPECT_EQ(devicesByDay()[4], (rows::value_type{"2026-01-05", "2"}));
  // Device 4 reported for the 3rd after it was sealed, so the count stays at three.
  EXPECT_EQ(devicesByDay()[2], (rows::value_type{"2026-01-03", "3"}));
  // The one row is device 5's late report; only five minutes have passed since the last prune, so
  // it stays for now.
  EXPECT_EQ(query("SELECT count(*) FROM reports WHERE reported_at < '2026-01-02'"), (rows{{"1"}}));

  // An hour after the last prune, the next day: prune takes the second,
  // and the late row of the first, without touching their numbers.
  now = at("2026-01-06", 12, 5);
  retention.runPass();
  // The cut has moved to the 3rd, which takes the three rows of the 2nd and the late row of the
  // 1st.
  EXPECT_EQ(query("SELECT count(*) FROM reports WHERE reported_at < '2026-01-03'"), (rows{{"0"}}));
  EXPECT_EQ(devicesByDay()[0], (rows::value_type{"2026-01-01", "3"}));
  EXPECT_EQ(devicesByDay()[1], (rows::value_type{"2026-01-02", "3"}));
  EXPECT_EQ(query("SELECT day FROM sealed_days ORDER BY day"),
            (rows{{"2026-01-01"}, {"2026-01-02"}, {"2026-01-03"}, {"2026-01-04"}}));
  EXPECT_EQ(retention.passes(), 3u);
  // No log line may name a device; the first report's id stands for device 1 on each day.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(reports[0].deviceId), std::string::npos) << line;
  }
}

// With 20 days kept, the cut on 2026-01-10 is 2025-12-21. The first pass finds nothing older but
// still records a prune at 12:00, so the old row inserted afterwards must wait: 12:59 is 3540
// seconds on and too early, 13:00 is exactly 3600 and due.
TEST_F(maintenanceWithClock, ThePruneWaitsForTheHourByTheClock) {
  insert({reportAt(1, "2026-01-01", 10, gib)});
  now = at("2026-01-10", 12);
  maintenance retention = make(20);
  retention.runPass();
  insert({reportAt(1, "2025-12-01", 10, gib)});  // older than 20 days
  struct step {
    std::int64_t now;
    const char* left;  // rows before 2025-12-21 after the pass
  };
  const step steps[] = {
      {at("2026-01-10", 12, 59), "1"},
      {at("2026-01-10", 13, 0), "0"},
  };
  for (const auto& s : steps) {
    now = s.now;
    retention.runPass();
    EXPECT_EQ(query("SELECT count(*) FROM reports WHERE reported_at < '2025-12-21'"),
              (rows{{s.left}}))
        << dayOf(s.now);
  }
  // A clock set back prunes again rather than waiting for the old hour.
  insert({reportAt(2, "2025-12-01", 11, gib)});
  // The last prune was at 13:00, so this instant lies before it and makes a prune due at once.
  now = at("2026-01-10", 12, 30);
  retention.runPass();
  EXPECT_EQ(query("SELECT count(*) FROM reports WHERE reported_at < '2025-12-21'"), (rows{{"0"}}));
}

// A store that fails while told to, for the log's lines.
class failingStore final : public reportStore {
 public:
  // Holds a reference to the test's flag, so the flag must outlive the store; the test declares it
  // before the maintenance object that owns the store.
  explicit failingStore(std::atomic<bool>& failing) : failing_(failing) {}
  Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport>) override {
    return std::vector<insertOutcome>{};
  }
  Result<storeDescription> describe() override { return storeDescription{}; }
  Status rollUp(std::string_view) override { return outcome(); }
  Result<std::uint64_t> sealDaysBefore(std::string_view) override {
    TORMEL_TRY(outcome());
    return std::uint64_t{0};
  }
  Result<pruneResult> prune(std::string_view) override {
    TORMEL_TRY(outcome());
    return pruneResult{};
  }
  Result<std::vector<dayAggregates>> readAggregates(std::string_view, std::string_view) override {
    return std::vector<dayAggregates>{};
  }
  Result<std::uint64_t> devicesSince(std::int64_t) override { return std::uint64_t{0}; }

 private:
  // The error has a second line on purpose: the expected log text ends before it, which shows that
  // detail lines are cut off.
  Status outcome() const {
    if (failing_) {
      return unavailableError("postgresql: exec: server closed the connection\nDETAIL: row 0123");
    }
    return {};
  }
  std::atomic<bool>& failing_;
};

// Walks through two failed opens, a recovery, three failing passes and a second recovery. Each
// spell of failure adds one line at its start and one at its end, four lines in all.
TEST(Maintenance, LogsAFailureOnceWhenItBeginsAndOnceWhenItEnds) {
  std::atomic<bool> failing{false};
  std::atomic<int> opens{0};
  std::vector<std::string> lines;
  maintenanceOptions options;
  // The clock stands still, so after the first successful prune no other becomes due, and sealing
  // is the first step that can fail.
  options.clock = [] { return at("2026-01-05", 12); };
  options.log = [&lines](const std::string& line) { lines.push_back(line); };
  maintenance retention(
      [&]() -> Result<std::unique_ptr<reportStore>> {
        // The first two opens fail and the third succeeds.
        if (++opens <= 2) {
          return unavailableError("postgresql: connect: no server");
        }
        return std::unique_ptr<reportStore>(std::make_unique<failingStore>(failing));
      },
      options);
  // Returns a copy of the lines logged so far, so each check below sees the whole log up to that
  // pass.
  const auto passAnd = [&](bool fail) {
    failing = fail;
    retention.runPass();
    return lines;
  };
  using lineList = std::vector<std::string>;
  const std::string openFailed =
      "retention: opening the database: postgresql: connect: no server; retrying every pass";
  // The prune of the first working pass is not due again within the hour.
  const std::string sealFailed =
      "retention: sealing the days before 2026-01-04: postgresql: exec: server closed the "
      "connection; retrying every pass";
  EXPECT_EQ(passAnd(false), lineList{openFailed});
  EXPECT_EQ(passAnd(false), lineList{openFailed});
  EXPECT_EQ(passAnd(false), (lineList{openFailed, "retention: working again"}));
  EXPECT_EQ(passAnd(false).size(), 2u);
  // The rollups fail in this pass as well, but only the first failure, the sealing, is named.
  EXPECT_EQ(passAnd(true), (lineList{openFailed, "retention: working again", sealFailed}));
  EXPECT_EQ(passAnd(true).size(), 3u);
  EXPECT_EQ(passAnd(true).size(), 3u);
  EXPECT_EQ(passAnd(false).size(), 4u);
  EXPECT_EQ(lines.back(), "retention: working again");
  // Store operations that fail do not cause a reopen: the third open serves to the end.
  EXPECT_EQ(opens.load(), 3);
}

TEST_F(maintenanceWithClock, TheThreadPassesOnItsOwnUntilStopped) {
  insert({reportAt(1, "2026-01-05", 9, gib)});
  now = at("2026-01-05", 12);
  maintenanceOptions options;
  options.keepDays = 20;
  // Ten milliseconds in place of the usual minutes, so that several passes fit into a short test.
  options.refreshPeriod = std::chrono::milliseconds(10);
  options.clock = [this] { return now.load(); };
  // Lines are dropped here, because the fixture's list has no lock and the thread would write to
  // it.
  options.log = [](const std::string&) {};
  maintenance retention([this] { return openTheStore(); }, options);
  retention.start();
  ASSERT_TRUE(tormel::testing::eventually([&] { return retention.passes() >= 1; },
                                          std::chrono::seconds(30)));
  // A pass is counted only after its work is done, so the rollup is already there to read.
  EXPECT_EQ(devicesByDay(), (rows{{"2026-01-05", "1"}}));
  insert({reportAt(2, "2026-01-05", 10, gib)});
  const std::uint64_t seen = retention.passes();
  // Two more passes, because one under way when the count was read may have rolled up the day
  // before the insert; the second must have started after it.
  ASSERT_TRUE(tormel::testing::eventually([&] { return retention.passes() >= seen + 2; },
                                          std::chrono::seconds(30)));
  EXPECT_EQ(devicesByDay(), (rows{{"2026-01-05", "2"}}));
  retention.stop();
  const std::uint64_t stopped = retention.passes();
  // A second stop finds no thread to join and returns; the destructor's own call relies on the
  // same.
  retention.stop();
  EXPECT_EQ(retention.passes(), stopped);
}

}  // namespace
}  // namespace tormel::collector
