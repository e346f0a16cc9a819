// ram-tormel-collector as its operator and its agents meet it: its commands,
// the answers of `serve` over real loopback sockets, and the real agent
// reporting into it over TLS.

#include <signal.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "collector_harness.h"
#include "loopback_client.h"
#include "manager_socket.h"
#include "report/encode.h"
#include "report/report.h"
#include "sqlite_rows.h"
#include "store/postgres_test_server.h"
#include "store/schema.h"
#include "test_servers.h"

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;

// The number is read from the linked store code rather than written out, so the expected `check`
// output follows a schema change without edits to these tests.
std::string schemaVersion() {
  return std::to_string(collector::latestSchemaVersion());
}

// The reports table as the agent's bodies, read with SQLite itself.
std::vector<std::string> storedBodies(const std::string& file) {
  // Each row is put through encodeReport again, so callers can compare whole bodies as strings
  // with what was posted or with the agent's history. The sort by time and then device makes the
  // order predictable, and the tests that compare several bodies rely on it.
  std::vector<std::string> bodies;
  for (const auto& row :
       sqliteRows(file,
                  "SELECT device_id, total_bytes, available_bytes, reported_at FROM reports "
                  "ORDER BY reported_at_s, device_id")) {
    collector::ramReport report;
    report.deviceId = row.at(0);
    // Counts past 2^63 are kept as their two's complement.
    report.totalBytes = static_cast<std::uint64_t>(std::stoll(row.at(1)));
    // The signed column is read with stoll and then cast: a stored -1, for example, comes back as
    // 18446744073709551615. Parsing as unsigned from the start would lose the meaning of the minus
    // sign.
    report.availableBytes = static_cast<std::uint64_t>(std::stoll(row.at(2)));
    report.reportedAt = row.at(3);
    bodies.push_back(collector::encodeReport(report));
  }
  return bodies;
}

// Help wins over whatever else is on the line: `--days 0` and `--keep-days 0` are refused with
// status 2 in the next test, yet exit 0 here once --help follows them. With --listen given as
// well, the process still prints and exits instead of serving.
TEST(CollectorCommands, HelpPrintsEachUsageAndDoesNothingElse) {
  // The temporary directory is passed as the home of each run, so a database made by mistake at
  // the default place would show up under its .local, which the last check looks for.
  tempDir home;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--help"},
                                                {"serve", "--help"},
                                                {"check", "--help"},
                                                {"summary", "--help"},
                                                {"summary", "--days", "0", "--help"},
                                                {"prune", "--help"},
                                                {"prune", "--keep-days", "0", "--help"},
                                                {"serve", "--listen", "127.0.0.1:1", "--help"}}) {
    SCOPED_TRACE(words.back() + " after " + words.front());
    processResult result = collector(words, home.path());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Usage: ram-tormel-collector"));
    EXPECT_EQ(result.err, "");
  }
  processResult serve = collector({"serve", "--help"}, home.path());
  EXPECT_THAT(serve.out, HasSubstr("--network-limit N"));
  EXPECT_THAT(serve.out, HasSubstr("--device-interval SECONDS"));
  // Neither command made a database, nor its folders.
  EXPECT_FALSE(fileExists(home / ".local"));
}

// Bad command lines exit 2 with the usage on stderr and nothing on stdout, the reverse of --help,
// which prints to stdout and exits 0. Status 1 is kept for a well-formed command that fails on its
// database or token.
TEST(CollectorCommands, UnknownWordsExitTwoWithTheUsage) {
  tempDir home;
  for (const std::vector<std::string>& words : {std::vector<std::string>{},
                                                {"bogus"},
                                                {"summary", "--bogus"},
                                                {"summary", "--days", "0"},
                                                {"summary", "--days", "367"},
                                                {"prune", "now"},
                                                {"prune", "--keep-days", "0"},
                                                {"serve", "--bogus"},
                                                {"check", "extra"},
                                                {"serve", "--listen"},
                                                {"serve", "--listen", "localhost:80"},
                                                {"serve", "--tls-cert", "a.pem"},
                                                {"serve", "--keep-days", "0"},
                                                {"serve", "--network-limit", "0"},
                                                {"serve", "--device-interval", "1.5"},
                                                {"serve", "--trust-proxy", "10.0.0.1/8"}}) {
    // The whole list is printed because words may be empty here, and calling back() or front() on
    // an empty vector, as the help test's trace does, would be undefined.
    SCOPED_TRACE(::testing::PrintToString(words));
    processResult result = collector(words, home.path());
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Usage: ram-tormel-collector"));
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fileExists(home / ".local"));
}

TEST(CollectorCommands, CheckNamesWhatItCannotOpenInOneLine) {
  tempDir home;
  // The exit status is 1, not 2, since the words are right and only the file is absent. Exactly
  // one newline on stderr means one line of explanation without the usage text.
  processResult missing = collector({"check", "--database", home / "none.db"}, home.path());
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.err, HasSubstr("none.db"));
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  // SQLite's plain open creates a file that is not there, so this catches a `check` that would
  // leave an empty database behind at a mistyped path.
  EXPECT_FALSE(fileExists(home / "none.db"));

  // 4096 letters are long enough to hold a database header but do not start with SQLite's magic
  // string, so this file exists and can be read, yet is no database.
  writeFile(home / "junk.db", std::string(4096, 'x'));
  processResult junk = collector({"check", "--database", home / "junk.db"}, home.path());
  EXPECT_EQ(junk.exitStatus, 1);
  EXPECT_EQ(std::count(junk.err.begin(), junk.err.end(), '\n'), 1) << junk.err;
}

// Without --database the reports go under the home directory, in private
// folders; check finds them there as serve left them.
TEST(CollectorCommands, CheckCountsTheRowsOfAFreshAndAUsedDatabase) {
  tempDir home;
  // This spells out the default path. The first server is started without --database and must
  // create this file; the second is given the path explicitly and so opens the same one.
  const std::string file = home / ".local/state/ram-tormel-collector/reports.db";
  {
    runningCollector server(home, {});
    ASSERT_NE(server.port(), 0) << server.process().err();
    // stop() gives the exit status, so this also checks an orderly end. The server is stopped
    // before `check` runs, so the counts are read from a file that is no longer being written.
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(fileMode(home / ".local/state/ram-tormel-collector"), 0700);
  processResult fresh = collector({"check"}, home.path());
  EXPECT_EQ(fresh.exitStatus, 0) << fresh.err;
  EXPECT_THAT(fresh.out,
              HasSubstr("kind: sqlite\nschema version: " + schemaVersion() + "\nreports: 0\n"));

  {
    runningCollector server(home, {"--database", file});
    ASSERT_NE(server.port(), 0) << server.process().err();
    // Both devices report the same second. They still count as two reports because the device ids
    // differ, which is why `check` must find 2 afterwards.
    const std::time_t now = std::time(nullptr);
    for (const char* device :
         {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"}) {
      auto answer = exchange(server.port(), buildRequest("POST", "/api/ram/report",
                                                         {{"Content-Type", "application/json"}},
                                                         reportBody(device, utcText(now))));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 204) << answer->body;
    }
    EXPECT_EQ(server.stop(), 0);
  }
  processResult used = collector({"check", "--database", file}, home.path());
  EXPECT_EQ(used.exitStatus, 0) << used.err;
  EXPECT_THAT(used.out,
              HasSubstr("kind: sqlite\nschema version: " + schemaVersion() + "\nreports: 2\n"));
  // This is the per-table line, separate from the summary line "reports: 2" matched above; the two
  // counts must agree.
  EXPECT_THAT(used.out, HasSubstr("table reports: 2\n"));
}

// One request and the answer it must get. The rows go to a single server in the order listed, so a
// row's expected status may depend on what earlier rows left stored.
struct statusCase {
  const char* name;
  std::string request;
  int status;
  const char* bodyHas;  // in the answer's body, or nullptr
};

// Under a manager of Type=notify services: ready once the port takes
// reports, and stopping before it answers what waits.
TEST(CollectorServe, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  tempDir dir;
  // The socket is bound before the collector starts, because the collector looks for it at the
  // path in NOTIFY_SOCKET and a message sent before the socket existed would be lost.
  managerSocket manager(dir / "notify");
  ASSERT_TRUE(manager.bound());
  runningCollector server(dir, {"--database", dir / "reports.db"},
                          {{"NOTIFY_SOCKET", dir / "notify"}});
  ASSERT_NE(server.port(), 0) << server.process().err();
  EXPECT_EQ(manager.receive(10s), "READY=1");
  EXPECT_EQ(server.stop(), 0);
  // stop() has already returned by now; the message is read from what the socket had queued. As
  // READY=1 was taken first, this also shows that nothing else was sent between the two.
  EXPECT_EQ(manager.receive(10s), "STOPPING=1");
}

TEST(CollectorServe, AnswersEachKindOfRequestWithItsStatus) {
  tempDir dir;
  runningCollector server(dir, {"--database", dir / "reports.db"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  // The time is taken once for the whole table. Calling utcText on a fresh clock in each row could
  // turn "its repeat" into a different report, which would be answered 429 instead of 204.
  const std::time_t now = std::time(nullptr);
  const std::string first = "0123456789abcdef0123456789abcdef";
  const std::string second = "11111111111111111111111111111111";
  const headerList json = {{"Content-Type", "application/json"}};
  auto post = [&](const std::string& body) {
    return buildRequest("POST", "/api/ram/report", json, body);
  };

  // Order matters here. The first report is stored, its repeat is answered 204 without a new row,
  // and the later report a second older is throttled because the device was admitted moments ago.
  // The closing repeat shows that an exact duplicate escapes that limit. The second device appears
  // just in refused requests, so it must leave no row.
  const std::vector<statusCase> cases = {
      {"a report", post(reportBody(first, utcText(now))), 204, nullptr},
      {"its repeat", post(reportBody(first, utcText(now))), 204, nullptr},
      {"a bad id", post(reportBody("ABC", utcText(now))), 400, "device_id"},
      {"an unknown key", post("{\"device_id\":\"" + first + "\",\"extra\":1}"), 400, "extra"},
      {"a stale time", post(reportBody(second, utcText(now - 3 * 86400))), 400, "reported_at"},
      {"past 4 KiB", post(std::string(5000, ' ')), 413, nullptr},
      {"not JSON",
       buildRequest("POST", "/api/ram/report", {{"Content-Type", "text/plain"}},
                    reportBody(second, utcText(now))),
       415, nullptr},
      {"another method", buildRequest("PUT", "/api/ram/report", json, "{}"), 405, nullptr},
      {"another path", buildRequest("GET", "/api/summaries"), 404, nullptr},
      {"the page", buildRequest("GET", "/"), 200, nullptr},
      {"the summary", buildRequest("GET", "/api/summary?days=7"), 200, nullptr},
      {"a span past a year", buildRequest("GET", "/api/summary?days=367"), 400, "days"},
      {"another method on a read path", buildRequest("DELETE", "/metrics"), 405, nullptr},
      // Two different reports of one device within 10 s: the second waits.
      {"the device's next report", post(reportBody(first, utcText(now - 1))), 429, nullptr},
      // And the exact repeat of the one admitted is still answered 204.
      {"its repeat past the limit", post(reportBody(first, utcText(now))), 204, nullptr},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Each row is sent on its own through exchange(), and a missing answer ends the test, since
    // later rows depend on the state this one should have left.
    auto answer = exchange(server.port(), item.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, item.status) << answer->body;
    if (item.bodyHas != nullptr) {
      // The last argument turns exceptions off: a body that is not JSON yields a discarded value,
      // which fails the is_object check below with the body printed instead of ending the test in
      // a throw.
      const auto error = nlohmann::json::parse(answer->body, nullptr, false);
      ASSERT_TRUE(error.is_object()) << answer->body;
      EXPECT_THAT(error.value("error", ""), HasSubstr(item.bodyHas));
    }
    if (item.status == 429) {
      // Retry-After must be a whole number of seconds from 1 up. A 0 would invite the device to
      // try again at once.
      EXPECT_THAT(answer->headerOr("Retry-After"), ::testing::MatchesRegex("[1-9][0-9]*"));
    }
    if (item.status == 204) {
      // HTTP allows no content in a 204 answer, so accepted reports and repeats must both come
      // back with an empty body.
      EXPECT_EQ(answer->body, "");
    }
  }
  // The server is stopped before the file and the log are examined, because the line with the
  // counts is written at the end of its run.
  EXPECT_EQ(server.stop(), 0);
  // Of the requests above, one row remains: the first report, byte for byte. Its two repeats added
  // nothing and the refused ones were not kept.
  EXPECT_EQ(storedBodies(dir / "reports.db"),
            std::vector<std::string>{reportBody(first, utcText(now))});
  // The last line counts the reports by outcome; no report is logged.
  const std::string log = server.process().err();
  // Traced through the table: 1 accepted is the first report; 2 duplicates are its repeat and the
  // repeat past the limit; 3 invalid are the bad id, the unknown key and the stale time; 1
  // throttled is the next report. The 413, 415, 405 and 404 answers are not counted as invalid.
  EXPECT_THAT(log, HasSubstr("accepted 1, duplicate 2, invalid 3, throttled 1"));
  // Its start and its stop, and never a line per report.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find(first), std::string::npos) << log;
}

// --max-connections reaches the server: past it a new connection is closed
// at once, and those held are still served.
TEST(CollectorServe, HoldsNoMoreConnectionsThanMaxConnectionsSays) {
  tempDir dir;
  runningCollector server(dir, {"--database", dir / "reports.db", "--max-connections", "2"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  loopbackConnection first(server.port());
  loopbackConnection second(server.port());
  // Both are answered, so both are counted before the third comes.
  for (auto* connection : {&first, &second}) {
    // The answers are read but the connections stay open, so both places remain taken while the
    // third connection arrives.
    ASSERT_TRUE(connection->send(buildRequest("GET", "/")));
    ASSERT_TRUE(connection->readAnswer().has_value());
  }
  loopbackConnection third(server.port());
  // Nothing is sent on the third connection: it has to be closed on arrival, not after a request.
  EXPECT_TRUE(third.waitClosed(10s));
  // The first connection is used a second time, which shows that refusing the third did not
  // disturb those already held.
  ASSERT_TRUE(first.send(buildRequest("GET", "/")));
  EXPECT_TRUE(first.readAnswer().has_value());
  EXPECT_EQ(server.stop(), 0);
}

// The same answers and the same one row over PostgreSQL, and check reads
// it there.
TEST(CollectorServe, StoresARepeatOnceInPostgresql) {
  const std::string record = collector::testing::requiredVariable("TORMEL_PG_RECORD");
  // An empty record ends the test here, as there would be no server to take a socket from.
  ASSERT_FALSE(record.empty());
  const std::string socketDir = collector::testing::socketOf(record);
  // The database is declared outside the server's block, so it outlives the collector and is still
  // there for `check` after the stop.
  collector::testing::scratchDatabase database(socketDir);
  const std::string url = database.url();
  tempDir dir;
  {
    runningCollector server(dir, {"--database", url});
    ASSERT_NE(server.port(), 0) << server.process().err();
    // The body is built once and posted twice. Two bodies built a second apart would be two
    // different reports, and the second would meet the device's interval limit instead of being a
    // duplicate.
    const std::string report =
        reportBody("0123456789abcdef0123456789abcdef", utcText(std::time(nullptr)));
    for (int n = 0; n < 2; ++n) {
      auto answer = exchange(
          server.port(),
          buildRequest("POST", "/api/ram/report", {{"Content-Type", "application/json"}}, report));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 204) << answer->body;
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_THAT(server.process().err(), HasSubstr("into PostgreSQL"));
    // The URL may carry a password: it is never logged.
    EXPECT_EQ(server.process().err().find(socketDir), std::string::npos);
  }
  processResult checked = collector({"check", "--database", url}, dir.path());
  EXPECT_EQ(checked.exitStatus, 0) << checked.err;
  EXPECT_THAT(checked.out,
              HasSubstr("kind: postgresql\nschema version: " + schemaVersion() + "\nreports: 1\n"));
}

// ----- prune: retention applied now ---------------------------------------------

collector::ramReport reportAt(int device, std::time_t when, std::uint64_t total) {
  collector::ramReport report;
  // 31 zeros and one digit make the 32-character id. The device must be 0 to 9: a 10 would give
  // ':' after '9', which is not a hex digit.
  report.deviceId = std::string(31, '0') + static_cast<char>('0' + device);
  report.totalBytes = total;
  // A quarter of the total gives each seeded report the same ratio, 0.25, whatever its size.
  report.availableBytes = total / 4;
  // The seconds and the text are two forms of the same moment and must agree; rows are ordered by
  // the seconds and compared by the text.
  report.reportedAtSeconds = when;
  report.reportedAt = utcText(when);
  return report;
}

// Reports of 40 and 30 days ago, and of 10 days ago and now, stored
// through the store itself (a collector would refuse the old ones).
std::vector<collector::ramReport> seedAgedReports(const std::string& database, std::time_t now) {
  // Callers depend on these positions. With 20 days kept, entries 0 to 4 are past retention, two
  // from 40 days ago and three from 30 days ago, while entries 5 and 6 are the survivors, in the
  // order storedBodies returns them.
  const std::vector<collector::ramReport> reports = {
      reportAt(1, now - 40 * 86400, 8ULL << 30), reportAt(2, now - 40 * 86400, 16ULL << 30),
      reportAt(1, now - 30 * 86400, 8ULL << 30), reportAt(2, now - 30 * 86400, 1ULL << 30),
      reportAt(3, now - 30 * 86400, 1ULL << 30), reportAt(1, now - 10 * 86400, 8ULL << 30),
      reportAt(1, now - 60, 8ULL << 30)};
  auto store = collector::openStore(database);
  // EXPECT is used instead of ASSERT because ASSERT returns without a value and cannot be used in
  // a function that returns one. The ok() test below then keeps a failed store from being
  // dereferenced.
  EXPECT_TRUE(store.ok()) << store.error().text;
  if (store.ok()) {
    auto stored = (*store)->insertBatch(reports);
    EXPECT_TRUE(stored.ok()) << stored.error().text;
  }
  return reports;
}

// What prune prints, with the first kept day of either side of a midnight
// the command may have crossed.
void expectPruned(const processResult& result, std::time_t before, const std::string& counts) {
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The expected first day is tied to 20 days, so callers must pass --keep-days 20. Run on
  // 2024-03-21, for example, the line is "kept the days from: 2024-03-01": utcText's first ten
  // characters are the date.
  const auto line = [&counts](std::time_t now) {
    return "kept the days from: " + utcText(now - 20 * 86400).substr(0, 10) + "\n" + counts;
  };
  // The whole output is compared, not searched, so an extra or missing line fails too.
  EXPECT_TRUE(result.out == line(before) || result.out == line(std::time(nullptr))) << result.out;
}

TEST(CollectorCommands, PruneDeletesTheReportsPastKeepDaysAndKeepsTheirDaysAggregates) {
  tempDir home;
  const std::string file = home / "reports.db";
  const std::time_t now = std::time(nullptr);
  const auto reports = seedAgedReports(file, now);

  processResult pruned = collector({"prune", "--database", file, "--keep-days", "20"}, home.path());
  // The 40-day-old and the 30-day-old day are rolled up, and their 2 + 3 rows deleted. No
  // partitions are dropped, since SQLite keeps the reports in one table.
  expectPruned(pruned, now, "days rolled up: 2\nrows deleted: 5\npartitions dropped: 0\n");
  EXPECT_EQ(storedBodies(file), (std::vector<std::string>{collector::encodeReport(reports[5]),
                                                          collector::encodeReport(reports[6])}));
  using rows = std::vector<std::vector<std::string>>;
  // The aggregates must outlive the rows they came from: 2 devices on the older day, 3 on the
  // other. The days still held as reports have no line here yet.
  EXPECT_EQ(sqliteRows(file, "SELECT day, devices FROM daily_devices ORDER BY day"),
            (rows{{utcText(now - 40 * 86400).substr(0, 10), "2"},
                  {utcText(now - 30 * 86400).substr(0, 10), "3"}}));
  // The bucket is the power of two of the size in GiB: 8 GiB falls in 3, 16 GiB in 4 and 1 GiB in
  // 0. The older day therefore gives one device each in 3 and 4, and the later day two in 0 and
  // one in 3.
  EXPECT_EQ(
      sqliteRows(file, "SELECT bucket, devices FROM daily_total_histogram ORDER BY day, bucket"),
      (rows{{"3", "1"}, {"4", "1"}, {"0", "2"}, {"3", "1"}}));

  // Again: nothing left to do. A check says what is kept.
  processResult again = collector({"prune", "--database", file, "--keep-days=20"}, home.path());
  // A second run must find the two old days already sealed. Rolling them up again from rows that
  // are gone would damage the aggregates, so zero days matters here as much as zero rows.
  expectPruned(again, now, "days rolled up: 0\nrows deleted: 0\npartitions dropped: 0\n");
  processResult checked = collector({"check", "--database", file}, home.path());
  EXPECT_THAT(checked.out, HasSubstr("reports: 2\n"));
  // The two sealed days are those rolled up by the first run; the repeat added none.
  EXPECT_THAT(checked.out, HasSubstr("table sealed_days: 2\n"));

  // A mistyped path is named, not made.
  processResult missing = collector({"prune", "--database", home / "none.db"}, home.path());
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.err, HasSubstr("none.db"));
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_FALSE(fileExists(home / "none.db"));
}

TEST(CollectorCommands, PruneDropsTheOldDayPartitionsInPostgresql) {
  const std::string record = collector::testing::requiredVariable("TORMEL_PG_RECORD");
  ASSERT_FALSE(record.empty());
  collector::testing::scratchDatabase database(collector::testing::socketOf(record));
  tempDir home;
  const std::time_t now = std::time(nullptr);
  seedAgedReports(database.url(), now);
  processResult pruned =
      collector({"prune", "--database", database.url(), "--keep-days", "20"}, home.path());
  // The rows and days are the same as on SQLite, but here the two old days also have a partition
  // each, and both are dropped. The deleted count still reports the 5 rows they held.
  expectPruned(pruned, now, "days rolled up: 2\nrows deleted: 5\npartitions dropped: 2\n");
  processResult checked = collector({"check", "--database", database.url()}, home.path());
  EXPECT_THAT(checked.out, HasSubstr("reports: 2\n"));
}

// serve applies retention itself at start, on its own thread: the old
// days go while it takes reports, and it still stops in order.
TEST(CollectorServe, PrunesTheDaysPastKeepDaysAtStartAndStopsInOrder) {
  tempDir home;
  const std::string file = home / "reports.db";
  const std::time_t now = std::time(nullptr);
  const auto reports = seedAgedReports(file, now);
  // No prune command is run in this test, so any row that disappears was removed by the server
  // itself.
  runningCollector server(home, {"--database", file, "--keep-days", "20"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  // Pruning runs beside the serving, so a ready port says nothing about its progress. The file is
  // polled until the five old rows are gone and the two recent ones remain.
  EXPECT_TRUE(eventually([&] { return storedBodies(file).size() == 2; }, 30s))
      << storedBodies(file).size();
  EXPECT_TRUE(eventually(
      [&] { return server.process().err().find("5 rows deleted") != std::string::npos; }, 30s))
      << server.process().err();
  // Then the pass goes on: the day of ten days ago sealed, today refreshed.
  EXPECT_TRUE(eventually(
      [&] {
        return sqliteRows(file, "SELECT count(*) FROM daily_devices") ==
               std::vector<std::vector<std::string>>{{"4"}};
      },
      30s));
  EXPECT_EQ(server.stop(), 0);
  // The pruning messages may give counts but must not name a device, including those whose reports
  // were deleted.
  for (const auto& report : reports) {
    EXPECT_EQ(server.process().err().find(report.deviceId), std::string::npos);
  }
}

// The same collector on a coordinator over two shards, laid out as the
// operator does it: each report and its repeat answered 204 and stored once,
// on the shard its device hashes to.
TEST(CollectorServe, StoresARepeatOnceOnTheShardsOfAShardedPostgresql) {
  collector::testing::shardedDatabases dbs;
  tempDir dir;
  for (const auto* db : dbs.all()) {
    processResult checked = collector({"check", "--database", db->url()}, dir.path());
    ASSERT_EQ(checked.exitStatus, 0) << checked.err;
  }
  const auto laid = dbs.layOut();
  ASSERT_EQ(laid.exitStatus, 0) << laid.err;
  constexpr int devices = 8;
  {
    runningCollector server(dir, {"--database", dbs.coordinator().url()});
    ASSERT_NE(server.port(), 0) << server.process().err();
    // The time is fixed for the whole run, so both posts of a device carry the same bytes and the
    // second is a duplicate rather than a throttled new report.
    const std::string now = utcText(std::time(nullptr));
    for (int device = 1; device <= devices; ++device) {
      // The ids are the multiples of 7919 in 32 zero-padded hex digits; device 1 ends in 1eef.
      // Being fixed, they hash the same way on each run, so the split over the shards does not
      // vary.
      const std::string report = reportBody(fmt::format("{:032x}", device * 7919), now);
      for (int n = 0; n < 2; ++n) {
        auto answer =
            exchange(server.port(), buildRequest("POST", "/api/ram/report",
                                                 {{"Content-Type", "application/json"}}, report));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 204) << answer->body;
      }
    }
    EXPECT_EQ(server.stop(), 0);
  }
  processResult coordinator =
      collector({"check", "--database", dbs.coordinator().url()}, dir.path());
  EXPECT_EQ(coordinator.exitStatus, 0) << coordinator.err;
  // Asked through the coordinator, `check` must see the reports of both shards together: 8
  // devices, one row each, although 16 posts were answered 204.
  EXPECT_THAT(coordinator.out, HasSubstr(fmt::format("reports: {}\n", devices)));
  EXPECT_THAT(coordinator.out, HasSubstr("layout: coordinator over 2 shards\n"));
  int onShards = 0;
  for (const auto* shard : dbs.shards()) {
    processResult checked = collector({"check", "--database", shard->url()}, dir.path());
    EXPECT_EQ(checked.exitStatus, 0) << checked.err;
    // The leading newline selects the summary line and not "table reports: ", which holds the same
    // word after a space. The match is 10 characters long, the newline and "reports: ", so the
    // number starts at at + 10, and stoi stops at the end of its line.
    const auto at = checked.out.find("\nreports: ");
    ASSERT_NE(at, std::string::npos) << checked.out;
    const int held = std::stoi(checked.out.substr(at + 10));
    EXPECT_GT(held, 0) << "each shard holds some of the devices";
    EXPECT_THAT(checked.out, HasSubstr("layout: partitioned by day\n"));
    onShards += held;
  }
  // The shards' own counts add up to the number of devices, so no report was stored on both; a
  // second copy would make the sum exceed 8.
  EXPECT_EQ(onShards, devices);
}

// The agent's bodies, as its history keeps them.
std::vector<std::string> historyBodies(const agentHome& user) {
  // The result holds just the bodies that were answered 204, in the order of the file, so its size
  // also tells callers how many reports have got through.
  std::vector<std::string> bodies;
  for (const auto& record : readJsonLines(user.stateDir() + "/history.jsonl")) {
    // A record without a status is passed over, as is one with another status, so a failed attempt
    // does not count as a delivered report.
    const auto status = record.find("status");
    if (status != record.end() && *status == 204) {
      bodies.push_back(record.value("body", ""));
    }
  }
  return bodies;
}

// Runs SQL on the collector's SQLite file, as rollups would leave the
// aggregates.
void runSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path is an error instead of a new empty file. A failed
  // ASSERT leaves this function alone; the calling test goes on.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  // sqlite3_exec allocates the message and the caller has to free it. After a success the pointer
  // is still null, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string utcDay(std::time_t when) {
  return utcText(when).substr(0, 10);
}

TEST(CollectorServe, RefusesToStartWithoutAReadTokenUnlessTheSummaryIsPublic) {
  tempDir dir;
  // 31 characters are one short of the 32 required. The newline makes the file 32 bytes long, so
  // the case also shows that the line end is not counted as part of the token.
  writeFile(dir / "short", std::string(31, 'a') + "\n", 0600);
  // The extra arguments and environment of one start that must fail, with the words its error line
  // has to contain.
  struct refusal {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string says;
  };
  const std::vector<refusal> cases = {
      {{}, {}, "the read side needs its token: give --read-token-file FILE"},
      {{"--read-token-file", dir / "missing"}, {}, "read token: "},
      {{"--read-token-file", dir / "short"}, {}, "fewer than the 32 a token needs"},
      // systemd's credential, when the unit names none, is missing too.
      {{}, {{"CREDENTIALS_DIRECTORY", dir.path()}}, dir / "read-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // The command line is put together here and run with runProcess, because this process is
    // expected to end by itself, without a port to wait for.
    std::vector<std::string> args = {collectorExecutable(), "serve",      "--listen",
                                     "127.0.0.1:0",         "--database", dir / "reports.db"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto env = minimalEnv(dir.path());
    env.insert(c.env.begin(), c.env.end());
    // The 20 s limit keeps a collector that starts after all from holding up the test.
    const processResult result = runProcess({args, env, std::nullopt, 20s});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("serving reports")));
  }
}

TEST(CollectorServe, TheReadTokenComesFromItsFileAndIsReadAgainOnSighup) {
  tempDir dir;
  // Both tokens are longer than the 32 characters required, and their long runs of one letter
  // cannot turn up in ordinary log text, so the searches at the end are reliable.
  const std::string first(40, 'f');
  const std::string second(48, 's');
  writeFile(dir / "token", first + "\n", 0600);
  runningCollector server(dir,
                          {"--database", dir / "reports.db", "--read-token-file", dir / "token"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  auto status = [&](const std::string& token) {
    auto answer = exchange(
        server.port(), buildRequest("GET", "/api/summary", {{"Authorization", "Bearer " + token}}));
    // No answer is turned into 0, which matches none of the expected statuses, so a broken
    // connection shows as a failed check and not as a dereferenced empty value.
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(status(first), 200);
  EXPECT_EQ(status(second), 401);

  // This time the file has no final newline, while the first token had one; both forms must give a
  // working token.
  writeFile(dir / "token", second, 0600);
  server.process().signal(SIGHUP);
  // A signal is handled some time after it is sent. Waiting for the log line ensures that the
  // requests below are judged by the new token.
  ASSERT_TRUE(eventually([&] {
    return server.process().err().find("read token read again") != std::string::npos;
  })) << server.process().err();
  EXPECT_EQ(status(first), 401);
  EXPECT_EQ(status(second), 200);

  // A file spoilt since: the token in force stays.
  writeFile(dir / "token", "short\n", 0600);
  server.process().signal(SIGHUP);
  // This message differs from the earlier "read token read again", so the line left by the first
  // reload cannot end the wait too early.
  ASSERT_TRUE(eventually([&] {
    return server.process().err().find("read token not read again") != std::string::npos;
  })) << server.process().err();
  // A reload that fails must not lock readers out or open the summary: the second token goes on
  // working.
  EXPECT_EQ(status(second), 200);
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.process().err();
  EXPECT_THAT(log, HasSubstr("the summary behind the read token"));
  EXPECT_EQ(log.find(first), std::string::npos) << log;
  EXPECT_EQ(log.find(second), std::string::npos) << log;
}

TEST(CollectorCommands, SummaryPrintsTheFleetTableOrTheSameJsonAsTheApi) {
  tempDir dir;
  const std::string database = dir / "reports.db";
  const std::time_t now = std::time(nullptr);
  const std::string today = utcDay(now);
  const std::string yesterday = utcDay(now - 86400);
  {
    // The server is started first so that the tables exist; the aggregates are then written
    // straight into its file, which avoids waiting for a rollup.
    runningCollector server(dir, {"--database", database});
    ASSERT_NE(server.port(), 0) << server.process().err();
    // Yesterday gets 12 devices, 8 in size bucket 3 and 4 in bucket 4, with the 12 ratios in
    // bucket 6. Today gets 3 devices, a count small enough for the table to hide their details.
    runSql(database, "INSERT INTO daily_devices VALUES ('" + yesterday + "', 12), ('" + today +
                         "', 3);"
                         "INSERT INTO daily_total_histogram VALUES ('" +
                         yesterday + "', 3, 8), ('" + yesterday + "', 4, 4), ('" + today +
                         "', 3, 3);"
                         "INSERT INTO daily_ratio_histogram VALUES ('" +
                         yesterday +
                         "', 6, 12);"
                         "INSERT INTO daily_ratio_percentiles VALUES ('" +
                         yesterday + "', 0.25, 0.3, 0.35), ('" + today + "', 0.5, 0.5, 0.5);");
    auto api = exchange(server.port(), buildRequest("GET", "/api/summary?days=2"));
    ASSERT_TRUE(api);
    ASSERT_EQ(api->status, 200) << api->body;
    EXPECT_EQ(server.stop(), 0);

    // The server has stopped by now, so the command builds the document from the file alone; it
    // must still match the API's answer byte for byte.
    const processResult json =
        collector({"summary", "--database", database, "--json", "--days", "2"}, dir.path());
    EXPECT_EQ(json.exitStatus, 0) << json.err;
    // The same document, unless the day turned between the two.
    if (utcDay(std::time(nullptr)) == today) {
      EXPECT_EQ(json.out, api->body);
    }
  }
  const processResult table =
      collector({"summary", "--database", database, "--days=2"}, dir.path());
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_EQ(table.err, "");
  if (utcDay(std::time(nullptr)) == today) {
    // Size buckets 3 and 4 are printed as one range, 8-32 GiB with 8 + 4 = 12 devices. Ratio
    // buckets are 5 points wide, so bucket 6 starts at 30 %. The stored percentiles 0.25, 0.3 and
    // 0.35 become 25.0, 30.0 and 35.0 %.
    EXPECT_THAT(table.out,
                HasSubstr(yesterday +
                          "        12   25.0 %   30.0 %   35.0 %  8-32 GiB: 12; 30-35 %: 12\n"));
    // Three devices: neither their sizes nor their percentiles are shown.
    EXPECT_THAT(table.out, HasSubstr(today + "         3        -        -        -  -\n"));
  }
  const processResult missing = collector({"summary", "--database", dir / "none.db"}, dir.path());
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.err, HasSubstr("none.db"));
  EXPECT_FALSE(fileExists(dir / "none.db"));
}

// The read side on a database that goes away: 503 with Retry-After on its
// routes, /metrics still answering with database_up 0, and the numbers
// again once the server is back.
TEST(CollectorServe, TheReadSideIsUnavailableWhilePostgresqlIsAwayAndMetricsStillAnswer) {
  // This test has a PostgreSQL server of its own because it pauses it; doing that to a shared one
  // would stall other tests. It is declared before the database and the collector, so it is
  // destroyed after both.
  collector::testing::privateServer postgres;
  collector::testing::scratchDatabase db(postgres.socket());
  tempDir dir;
  runningCollector server(dir, {"--database", db.url()});
  ASSERT_NE(server.port(), 0) << server.process().err();
  auto get = [&](const std::string& target) {
    return exchange(server.port(), buildRequest("GET", target));
  };
  // One good answer comes first, so the 503s below are due to the pause and not to a collector
  // that could not read its database to begin with.
  ASSERT_EQ(get("/api/summary?days=3")->status, 200);

  ASSERT_TRUE(postgres.pause());
  // The spans differ from the 3 days already answered, so an earlier answer to the same request
  // cannot stand in for a fresh read of the database.
  for (const char* target : {"/", "/api/summary?days=5", "/api/summary.csv?days=6"}) {
    SCOPED_TRACE(target);
    auto answer = get(target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503) << answer->body;
    EXPECT_THAT(answer->headerOr("Retry-After"), ::testing::MatchesRegex("[1-9][0-9]*"));
  }
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The newline before the name ties the match to the start of a line, so it finds the sample
  // itself and not a HELP or TYPE line that mentions it.
  EXPECT_THAT(metrics->body, HasSubstr("\nram_tormel_collector_database_up 0\n"));

  ASSERT_TRUE(postgres.resume());
  // The collector may need a few attempts to reach the database again, so the request is repeated
  // until it succeeds. An attempt without any answer counts as not yet.
  ASSERT_TRUE(eventually([&] {
    auto answer = get("/api/summary?days=7");
    return answer && answer->status == 200;
  }));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.process().err().find(postgres.socket()), std::string::npos);
}

TEST(CollectorServe, TheRealAgentReportsIntoItOverTls) {
  agentHome user;
  tempDir dir;
  auto certs = makeCertificates(dir.path(), {});
  ASSERT_TRUE(certs);
  // One report a device each second, so that the second report need not
  // wait the default 10 s.
  runningCollector server(dir, {"--tls-cert", certs->certFile, "--tls-key", certs->keyFile,
                                "--database", dir / "reports.db", "--device-interval", "1"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  // OpenSSL takes its trusted certificates from SSL_CERT_FILE, so the agent accepts the server's
  // test certificate through normal verification. It has to be set before start(), as the process
  // gets its environment then.
  user.env["SSL_CERT_FILE"] = certs->caFile;
  // The settings are written after the collector is up, because its port is not known earlier.
  user.writeSettings(true, false,
                     "https://127.0.0.1:" + std::to_string(server.port()) + "/api/ram/report");
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  ASSERT_TRUE(eventually([&] { return historyBodies(user).size() == 1; }, 10s))
      << readFile(user.stateDir() + "/history.jsonl") << server.process().err();
  // The rows, encoded again, must equal the bodies the agent recorded, so nothing was changed
  // between sending and storing.
  EXPECT_EQ(storedBodies(dir / "reports.db"), historyBodies(user));

  // The certificate and key are read again on SIGHUP, and the next
  // connection is served under them.
  ASSERT_TRUE(server.process().signal(SIGHUP));
  ASSERT_TRUE(eventually([&] {
    return server.process().err().find("certificate and key read again") != std::string::npos;
  })) << server.process().err();

  // The device's next report is taken once its interval has passed since
  // the first was admitted.
  std::this_thread::sleep_for(1500ms);
  auto sent = apiCall(*session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  // The 200 above answers the call to the agent's own API; the collector's 204 is confirmed by the
  // second entry in the history.
  ASSERT_TRUE(eventually([&] { return historyBodies(user).size() == 2; }, 10s))
      << readFile(user.stateDir() + "/history.jsonl");
  EXPECT_EQ(storedBodies(dir / "reports.db"), historyBodies(user));

  // The agent is stopped before the collector, so it cannot try to report to a port that has gone,
  // and the final counts cover two reports exactly.
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
  EXPECT_EQ(server.stop(), 0);
  // The second report resumed the first one's session.
  EXPECT_THAT(server.process().err(),
              HasSubstr("accepted 2, duplicate 0, invalid 0, throttled 0, unavailable 0, "
                        "rejected 0; TLS handshakes 2, resumed 1, failed 0\n"));
}

}  // namespace
}  // namespace tormel::testing
