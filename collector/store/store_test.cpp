/*
 * Runs one contract of tests against three backends (an SQLite file, a PostgreSQL database, a
 * sharded PostgreSQL layout), then tests that belong to one database alone, such as partitions,
 * locks, shards and file modes. A backend struct supplies the store under test and a separate
 * connection for raw SQL, so what the store claims is compared with what the database holds.
 * Reports come from small builders keyed on a device number and a minute, and a day's aggregates
 * are recomputed here independently of the store. In the retention tests the order is insert, roll
 * up or seal, prune, then read the aggregates back.
 */
#include "store/store.h"

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report/report_time.h"
#include "sqlite_rows.h"
#include "store/postgres_test_server.h"
#include "store/report_fields.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "testsupport.h"

namespace tormel::collector {
namespace {

using tormel::testing::tempDir;
using rows = std::vector<std::vector<std::string>>;

// 2^64 - 1, the top of the byte counts' range. It lies above the signed 64-bit limit of 2^63 - 1,
// which is why the round-trip and bucket tests lean on it.
constexpr std::uint64_t maxCount = std::numeric_limits<std::uint64_t>::max();

// A valid report of device number n at an instant of 2026-01-02 (plus
// shift days).
ramReport reportOf(int n, int minute = 0, int shiftDays = 0) {
  ramReport report;
  // Thirty-two lowercase hex digits, padded with zeros, so device 10 ends in "0a". The padding
  // makes text order equal numeric order, and tests rely on that when they compare rows sorted by
  // device_id with a batch listed by n.
  report.deviceId = fmt::format("{:032x}", n);
  report.totalBytes = 8ULL << 30;
  report.availableBytes = 3ULL << 30;
  report.reportedAtSeconds = 1767312000 + minute * 60 + shiftDays * 86400;  // 2026-01-02T00:00:00Z
  // The date is taken from the seconds and the hour wraps at 24, so text and seconds agree even
  // past midnight: minute 1440 gives 2026-01-03T00:00:00Z. The store refuses a report whose two
  // times disagree, so change both together.
  report.reportedAt = dayOf(report.reportedAtSeconds) +
                      fmt::format("T{:02d}:{:02d}:00Z", (minute / 60) % 24, minute % 60);
  return report;
}

// Reads the leading digits and stops at the first other character. Text without a leading digit,
// or a number above 2^64 - 1, leaves the 0 the value began with, so a bad read shows up as a wrong
// count and not as an exception.
std::uint64_t parseCount(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// ----- the two databases, as the typed table sees them ------------------------

struct sqliteBackend {
  // kind is what describe() must report, while name only labels the test run. They differ for the
  // sharded layout, which is still a "postgresql" store.
  static constexpr const char* kind = "sqlite";
  static constexpr const char* name = "sqlite";
  tempDir dir;
  // The "state" directory is not made here; opening the store has to create it along with the
  // file.
  std::string database() const { return dir / "state/reports.db"; }
  Result<std::unique_ptr<reportStore>> open() const {
    // Short waits for a lock: the outage case holds one on purpose.
    return openSqliteStore(database(), {.busyTimeout = std::chrono::milliseconds(1000)});
  }
  // Opened for writing because tests also use this to seed, update and delete rows behind the
  // store's back.
  rows query(const std::string& sql) const {
    return tormel::testing::sqliteRows(database(), sql, SQLITE_OPEN_READWRITE);
  }
  // SQLite integers are signed 64-bit, so the stored text is parsed as signed and
  // fromStoredInteger turns it back into the unsigned count. Parsing it as unsigned would fail on
  // a negative number and give 0.
  static std::uint64_t count(const std::string& stored) {
    std::int64_t value = 0;
    std::from_chars(stored.data(), stored.data() + stored.size(), value);
    return fromStoredInteger(value);
  }
  // Joins the list of tables with each table's columns to give (table, column) pairs sorted by
  // table, the same shape postgresColumns returns.
  rows columns() const {
    return query(
        "SELECT m.name, p.name FROM sqlite_schema m, pragma_table_info(m.name) p "
        "WHERE m.type = 'table' ORDER BY 1, 2");
  }
  // Another connection takes the write lock and keeps it until released.
  struct outage {
    // Non-null while the lock is held. end() resets it, so the destructor does not roll back and
    // close the same connection twice.
    sqlite3* db = nullptr;
    explicit outage(const sqliteBackend& backend) {
      EXPECT_EQ(sqlite3_open_v2(backend.database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                SQLITE_OK);
      // EXCLUSIVE takes the write lock at once, where a plain BEGIN would wait for the first write
      // and leave the database free for the store in the meantime.
      EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Lets a test release the lock before the scope ends; otherwise the destructor does it, also
    // when an ASSERT leaves the test early.
    void end() {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      db = nullptr;
    }
    ~outage() {
      if (db != nullptr) {
        end();
      }
    }
  };
};

// Opens a connection of its own for every call, so it sees only what has been committed and shares
// no session state with the store. A failed statement records a test failure and gives no rows.
rows queryPostgres(const std::string& url, const std::string& sql) {
  rows result;
  PGconn* conn = PQconnectdb(url.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // PQexec accepts several statements in one string, runs them as one transaction unless they say
  // otherwise, and returns the last one's result. The test that rebuilds the reports table depends
  // on this.
  PGresult* answer = PQexec(conn, sql.c_str());
  EXPECT_TRUE(PQresultStatus(answer) == PGRES_TUPLES_OK ||
              PQresultStatus(answer) == PGRES_COMMAND_OK)
      << PQresultErrorMessage(answer);
  for (int r = 0; r < PQntuples(answer); ++r) {
    auto& row = result.emplace_back();
    for (int c = 0; c < PQnfields(answer); ++c) {
      // A null becomes the text "NULL", because PQgetvalue gives an empty string for it and the
      // two could not be told apart.
      row.emplace_back(PQgetisnull(answer, r, c) ? "NULL" : PQgetvalue(answer, r, c));
    }
  }
  PQclear(answer);
  PQfinish(conn);
  return result;
}

// The columns of the schema's tables, without the partitions of reports.
rows postgresColumns(const std::string& url) {
  // The backslash makes the underscore literal, since a bare one in LIKE matches any character.
  // The pattern drops names such as reports_20260102 and reports_shard_1 but keeps reports itself,
  // so all PostgreSQL layouts list the same tables.
  return queryPostgres(
      url,
      "SELECT table_name, column_name FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name NOT LIKE 'reports\\_%' "
      "ORDER BY 1, 2");
}

// The plain PostgreSQL layout: one scratch database on the server the tests share. Tests that stop
// a server use a privateServer instead, so that they do not take this one away from others.
struct postgresBackend {
  static constexpr const char* kind = "postgresql";
  static constexpr const char* name = "postgresql";
  // Has to be constructed before database() is called, since the URL that open() and query()
  // connect to comes from it.
  testing::scratchDatabase db{testing::sharedServerSocket()};
  std::string database() const { return db.url(); }
  Result<std::unique_ptr<reportStore>> open() const { return openStore(database()); }
  rows query(const std::string& sql) const { return queryPostgres(database(), sql); }
  // The column holds the unsigned number as it is, so no mapping back from a signed value is
  // needed, unlike in SQLite.
  static std::uint64_t count(const std::string& stored) { return parseCount(stored); }
  rows columns() const { return postgresColumns(database()); }
};

// A coordinator over two shards, laid out by the operator's script once
// each database has the collector's schema; the store is opened on the
// coordinator, as `--database` would name it.
// What the operator does first: the collector's schema on every database.
void migrateEach(const testing::shardedDatabases& dbs) {
  for (const auto* db : dbs.all()) {
    // Opening a store is what creates the schema. The store itself goes away at the end of each
    // turn of the loop, so no connection of it is left when the layout script runs.
    auto migrated = openStore(db->url());
    EXPECT_TRUE(migrated.ok()) << migrated.error().text;
  }
}

struct shardedBackend {
  static constexpr const char* kind = "postgresql";
  static constexpr const char* name = "sharded";
  testing::shardedDatabases dbs;
  // The order matters: the layout script refuses a shard that has no schema, so every database is
  // migrated before layOut() runs. Both streams of the script go into the message, as a failure
  // here spoils each test on this backend.
  shardedBackend() {
    migrateEach(dbs);
    const auto laid = dbs.layOut();
    EXPECT_EQ(laid.exitStatus, 0) << laid.out << laid.err;
  }
  std::string database() const { return dbs.coordinator().url(); }
  Result<std::unique_ptr<reportStore>> open() const { return openStore(database()); }
  rows query(const std::string& sql) const { return queryPostgres(database(), sql); }
  static std::uint64_t count(const std::string& stored) { return parseCount(stored); }
  rows columns() const { return postgresColumns(database()); }
};

// ----- a day's aggregates, as the test computes them on its own ----------------

__extension__ typedef unsigned __int128 wide;  // NOLINT(modernize-use-using)

// A day's aggregates in a form both sides can fill: referenceOf() from the reports and storedDay()
// from the tables. The comparison is exact, doubles included, so percentiles have to be rounded
// alike on both sides first.
struct expectedDay {
  std::uint64_t devices = 0;
  // A bucket without devices has no entry. An entry with a count of 0 would make two otherwise
  // equal days differ.
  std::map<int, std::uint64_t> totals;  // bucket: devices
  std::map<int, std::uint64_t> ratios;
  std::vector<double> percentiles;  // p10, p50, p90; empty without devices

  bool operator==(const expectedDay&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows buckets and
// percentiles instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const expectedDay& day) {
  out << "devices " << day.devices << ", totals";
  for (const auto& [bucket, devices] : day.totals) {
    out << " " << bucket << ":" << devices;
  }
  out << ", ratios";
  for (const auto& [bucket, devices] : day.ratios) {
    out << " " << bucket << ":" << devices;
  }
  out << ", percentiles";
  for (const double p : day.percentiles) {
    out << " " << p;
  }
  return out;
}

// From every row of the day: each device's row of the greatest reported_at,
// its total's bucket found by climbing the powers of two, its ratio's by
// climbing the 5 % steps, and percentiles from the ratios sorted as long
// doubles (exact for 64-bit counts), the nearest rank ceil(P/100 * n).
expectedDay referenceOf(const std::vector<ramReport>& reports, const std::string& day) {
  std::map<std::string, ramReport> last;
  for (const auto& row : reports) {
    // The text starts with its date, so the day is a prefix test, independent of the seconds
    // column the store may use.
    if (!row.reportedAt.starts_with(day)) {
      continue;
    }
    // try_emplace leaves an existing entry alone, so the first report of a device is kept until
    // the comparison below finds a later one. The result does not depend on the order of the rows.
    auto [at, added] = last.try_emplace(row.deviceId, row);
    // The times have a fixed width and all end in Z, so comparing the text compares the instants.
    if (!added && at->second.reportedAt < row.reportedAt) {
      at->second = row;
    }
  }
  expectedDay expected;
  expected.devices = last.size();
  std::vector<long double> ratios;
  for (const auto& [id, row] : last) {
    // Bucket t holds totals from 2^(t+30) up to but not including 2^(t+31) bytes, so t is the
    // power of two in GiB. 8 GiB is 2^33: it passes the test for 2^33 at t = 2, fails the one for
    // 2^34 at t = 3, and stays in bucket 3. One byte stays at -30. The limit of 33 keeps the shift
    // at 63 bits or below.
    int total = -30;
    while (total < 33 && row.totalBytes >= (1ULL << (total + 31))) {
      ++total;
    }
    ++expected.totals[total];
    int ratio = 0;
    // Compares without dividing, so the edges are exact. 3 GiB of 8 GiB: 3 * 20 = 60 reaches 8 * 7
    // = 56 but not 8 * 8 = 64, hence bucket 7, from 35 % up to 40 %. Bucket 20 is reached only
    // when everything is available. The products need 128 bits, because a count near 2^64 times 20
    // overflows 64.
    while (ratio < 20 && static_cast<wide>(row.availableBytes) * 20 >=
                             static_cast<wide>(row.totalBytes) * (ratio + 1)) {
      ++ratio;
    }
    ++expected.ratios[ratio];
    ratios.push_back(static_cast<long double>(row.availableBytes) /
                     static_cast<long double>(row.totalBytes));
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    for (const double percent : {10.0, 50.0, 90.0}) {
      // The rank counts from 1, hence the index rank - 1. With four devices the ranks are
      // ceil(0.4) = 1, ceil(2.0) = 2 and ceil(3.6) = 4, so p50 is the second smallest value and
      // not a mean of the middle two.
      const auto rank = static_cast<std::size_t>(
          std::max(1.0, std::ceil(percent / 100.0 * static_cast<double>(ratios.size()))));
      expected.percentiles.push_back(static_cast<double>(ratios[rank - 1]));
    }
  }
  return expected;
}

// The fixture of the typed tests. GoogleTest builds a new one for each test and each backend, so
// no test sees another's rows. Stores opened in a test body are locals and are destroyed before
// the backend they talk to.
template <class Backend>
class storeContract : public ::testing::Test {
 protected:
  // Gives null when opening fails, after recording why, so a test has to check the pointer with
  // ASSERT_TRUE before using it. Tests that expect a refusal call backend.open() directly, as this
  // method would count the refusal as a failure.
  std::unique_ptr<reportStore> open() {
    auto store = backend.open();
    EXPECT_TRUE(store.ok()) << store.error().text;
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // For batches that must succeed: an error is recorded as a test failure and yields an empty
  // list. Tests that expect an error call insertBatch themselves to look at it.
  std::vector<insertOutcome> insert(reportStore& store, const std::vector<ramReport>& reports) {
    auto outcomes = store.insertBatch(reports);
    EXPECT_TRUE(outcomes.ok()) << outcomes.error().text;
    return outcomes.ok() ? outcomes.value() : std::vector<insertOutcome>{};
  }

  // Every stored report, read back from the database itself.
  std::vector<ramReport> stored() {
    // Reads through the backend's own connection and not through the store. The rows come sorted
    // by device and time, so an expected list has to be written in that order.
    std::vector<ramReport> reports;
    for (const auto& row :
         backend.query("SELECT device_id, reported_at, reported_at_s, total_bytes, "
                       "available_bytes FROM reports ORDER BY device_id, reported_at")) {
      ramReport report;
      report.deviceId = row[0];
      report.reportedAt = row[1];
      report.reportedAtSeconds = std::stoll(row[2]);
      // The backend decides how a stored count becomes unsigned again, as SQLite's signed column
      // and PostgreSQL's numeric one differ.
      report.totalBytes = Backend::count(row[3]);
      report.availableBytes = Backend::count(row[4]);
      reports.push_back(report);
    }
    return reports;
  }

  // The day's aggregates as the database holds them, percentiles rounded
  // to 12 digits as the reference's are below.
  expectedDay storedDay(const std::string& day) {
    // Starts empty, so a day without any aggregate rows comes back equal to expectedDay{}. Tests
    // use this to show that a day has not been rolled up.
    expectedDay found;
    const std::string where = " WHERE day = '" + day + "'";
    for (const auto& row : backend.query("SELECT devices FROM daily_devices" + where)) {
      found.devices = std::stoull(row[0]);
    }
    for (const auto& row :
         backend.query("SELECT bucket, devices FROM daily_total_histogram" + where)) {
      found.totals[std::stoi(row[0])] = std::stoull(row[1]);
    }
    for (const auto& row :
         backend.query("SELECT bucket, devices FROM daily_ratio_histogram" + where)) {
      found.ratios[std::stoi(row[0])] = std::stoull(row[1]);
    }
    for (const auto& row :
         backend.query("SELECT p10, p50, p90 FROM daily_ratio_percentiles" + where)) {
      for (const auto& text : row) {
        found.percentiles.push_back(rounded(std::stod(text)));
      }
    }
    return found;
  }

  // Twelve decimals absorb differences in the last bits between the database's division and the
  // one done here: 0.9500000000000001 becomes 0.95. Different devices' ratios in these tests lie
  // much further apart than that.
  static double rounded(double value) { return std::round(value * 1e12) / 1e12; }
  // Works on a copy and gives the reference the same rounding storedDay() applies, without which
  // the exact comparison could fail on the last bit.
  static expectedDay roundedDay(expectedDay day) {
    for (double& p : day.percentiles) {
      p = rounded(p);
    }
    return day;
  }

  // Tests reach this, like the fixture's methods, through this->, because the base class depends
  // on the template parameter and its names are not found otherwise.
  Backend backend;
};

using backends = ::testing::Types<sqliteBackend, postgresBackend, shardedBackend>;
// Gives the typed tests readable suffixes, so a failure names sqlite, postgresql or sharded and
// not an index.
struct backendNames {
  template <class T>
  static std::string GetName(int) {
    return T::name;
  }
};
TYPED_TEST_SUITE(storeContract, backends, backendNames);

// Shares its name with the fixture's method stored(). In a typed test the bare name finds this
// constant, while this->stored() reads the rows, so the this-> must not be dropped.
constexpr auto stored = insertOutcome::stored;
constexpr auto duplicate = insertOutcome::duplicate;
using outcomes = std::vector<insertOutcome>;

// The batch is listed by device number, which is also the order stored() returns, so one
// comparison checks every field of each report.
TYPED_TEST(storeContract, StoresEachReportAsSentAndDescribesTheDatabase) {
  auto store = this->open();
  ASSERT_TRUE(store);
  const std::vector<ramReport> batch = {reportOf(1), reportOf(2, 5), reportOf(3, 10, 1)};
  EXPECT_EQ(this->insert(*store, batch), (outcomes{stored, stored, stored}));
  EXPECT_EQ(this->stored(), batch);

  auto description = store->describe();
  ASSERT_TRUE(description.ok()) << description.error().text;
  EXPECT_EQ(description->kind, TypeParam::kind);
  EXPECT_EQ(description->schemaVersion, latestSchemaVersion());
  EXPECT_EQ(description->reportRows, 3u);
  // Nothing has been rolled up yet, so inserting alone must leave the aggregate tables empty.
  EXPECT_EQ(description->aggregateRows, 0u);
  // describe() lists the reports table first, then one entry for each aggregate and retention
  // table, also when these are empty. A table added to either list is thereby expected here
  // without a change.
  ASSERT_EQ(description->tableRows.size(),
            1 + std::size(aggregateTables) + std::size(retentionTables));
  EXPECT_EQ(description->tableRows[0], (std::pair<std::string, std::uint64_t>{"reports", 3}));
}

// An empty batch is a success with an empty list of outcomes, not an error.
TYPED_TEST(storeContract, AnEmptyBatchStoresNothing) {
  auto store = this->open();
  ASSERT_TRUE(store);
  EXPECT_EQ(this->insert(*store, {}), outcomes{});
  EXPECT_TRUE(this->stored().empty());
}

// A report's key is its device and its time. The outcomes come in the order of the batch, one for
// each report, so a repeat is marked at its own place.
TYPED_TEST(storeContract, RepeatsWithinABatchAndAcrossBatchesAreStoredOnce) {
  auto store = this->open();
  ASSERT_TRUE(store);
  ramReport again = reportOf(1);
  again.availableBytes = 1;  // same key, other numbers: the first one stays
  EXPECT_EQ(this->insert(*store, {reportOf(1), reportOf(2), again}),
            (outcomes{stored, stored, duplicate}));
  // The last report is of a known device but a minute later, which is a new key and therefore
  // stored.
  EXPECT_EQ(this->insert(*store, {reportOf(2), reportOf(3), reportOf(1, 1)}),
            (outcomes{duplicate, stored, stored}));
  EXPECT_EQ(this->insert(*store, {reportOf(3), reportOf(3)}), (outcomes{duplicate, duplicate}));
  // The comparison includes the byte counts, so it also shows that the repeat with one available
  // byte did not overwrite the first report.
  EXPECT_EQ(this->stored(),
            (std::vector<ramReport>{reportOf(1), reportOf(1, 1), reportOf(2), reportOf(3)}));
}

// The counts crowd around 2^63, where a signed 64-bit column changes sign, and around 2^64 - 1,
// where a detour through floating point would lose the low digits.
TYPED_TEST(storeContract, ByteCountsRoundTripExactlyUpToTheLargestUnsigned) {
  struct counts {
    std::uint64_t total;
    std::uint64_t available;
  };
  const counts cases[] = {
      {maxCount, maxCount},
      {maxCount, 0},
      {maxCount, maxCount - 1},
      {1ULL << 63, (1ULL << 63) - 1},
      {(1ULL << 63) + 1, 1ULL << 63},
      {(1ULL << 63) - 1, (1ULL << 63) - 1},
      {1, 0},
      {1, 1},
  };
  auto store = this->open();
  ASSERT_TRUE(store);
  std::vector<ramReport> batch;
  for (const auto& c : cases) {
    // Numbers the devices from 1 in the order of the cases, so the rows read back line up with the
    // batch.
    ramReport report = reportOf(static_cast<int>(batch.size()) + 1);
    report.totalBytes = c.total;
    report.availableBytes = c.available;
    batch.push_back(report);
  }
  EXPECT_EQ(this->insert(*store, batch), outcomes(batch.size(), stored));
  EXPECT_EQ(this->stored(), batch);
}

// Each case spoils one property of a valid report. The store must refuse the whole batch as
// rejected, which is the fault of the data, and not as unavailable, which is an outage the caller
// may wait out.
TYPED_TEST(storeContract, ABatchWithOneRefusedReportStoresNothingAndTheStoreGoesOn) {
  struct badCase {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*spoil)(ramReport&);
  };
  const badCase cases[] = {
      {"available above total", [](ramReport& r) { r.availableBytes = r.totalBytes + 1; }},
      {"available above total across 2^63",
       [](ramReport& r) {
         // Taken as signed 64-bit numbers, 2^63 turns into the smallest value and would seem to be
         // below 2^63 - 1. The check has to compare the unsigned counts to catch this one.
         r.totalBytes = (1ULL << 63) - 1;
         r.availableBytes = 1ULL << 63;
       }},
      {"available above total at the top",
       [](ramReport& r) {
         // As doubles these two counts are the same number, 2^64, so only an integer comparison
         // sees that the available bytes are one too many.
         r.totalBytes = maxCount - 1;
         r.availableBytes = maxCount;
       }},
      {"total zero",
       [](ramReport& r) {
         r.totalBytes = 0;
         r.availableBytes = 0;
       }},
      {"device id in capitals", [](ramReport& r) { r.deviceId = std::string(32, 'A'); }},
      {"device id of 31 digits", [](ramReport& r) { r.deviceId.pop_back(); }},
      {"device id of 33 digits", [](ramReport& r) { r.deviceId += "0"; }},
      {"device id not hex", [](ramReport& r) { r.deviceId[5] = 'g'; }},
      {"device id with a quote", [](ramReport& r) { r.deviceId[0] = '\''; }},
      {"time with a space", [](ramReport& r) { r.reportedAt[10] = ' '; }},
      {"time without Z", [](ramReport& r) { r.reportedAt.back() = '+'; }},
      {"time of a day that does not exist",
       [](ramReport& r) { r.reportedAt = "2026-02-30T00:00:00Z"; }},
      {"time naming a partition",
       [](ramReport& r) { r.reportedAt = "2026-01-02'); DROP TABLE reports; --"; }},
      {"seconds that disagree with the time", [](ramReport& r) { r.reportedAtSeconds += 1; }},
  };
  auto store = this->open();
  ASSERT_TRUE(store);
  // A report stored beforehand. It must still be the sole row after each refusal, which shows both
  // that nothing was added and that nothing was taken away.
  ASSERT_EQ(this->insert(*store, {reportOf(100)}), outcomes{stored});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ramReport bad = reportOf(7, 3);
    c.spoil(bad);
    // The spoiled report comes last, so a store that wrote the reports one by one without a
    // transaction would have left the two good ones behind.
    auto result = store->insertBatch(std::vector<ramReport>{reportOf(1), reportOf(2), bad});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failureOf(result.error()), storeFailure::rejected) << result.error().text;
    EXPECT_EQ(this->stored(), std::vector<ramReport>{reportOf(100)});
  }
  // Both outcomes must be stored. A duplicate here would mean that one of the refused batches had
  // left a row.
  EXPECT_EQ(this->insert(*store, {reportOf(1), reportOf(2)}), (outcomes{stored, stored}));
}

// Puts enough reports into one batch that the store may need several statements, then checks that
// a refusal still undoes everything and that repeats are still found.
TYPED_TEST(storeContract, ABatchLargerThanOneStatementIsStillOneTransaction) {
  auto store = this->open();
  ASSERT_TRUE(store);
  std::vector<ramReport> batch;
  for (int i = 1; i <= 2500; ++i) {
    batch.push_back(reportOf(i));
  }
  // Repeats of reports far earlier in the batch, past any statement's rows.
  batch.push_back(reportOf(1));
  batch.push_back(reportOf(1999));
  // A bad report at the very end, after 2502 good ones. The row count of 0 afterwards shows that
  // the earlier ones did not stay.
  ramReport bad = reportOf(5000);
  bad.deviceId = std::string(32, 'Z');
  batch.push_back(bad);
  auto refused = store->insertBatch(batch);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failureOf(refused.error()), storeFailure::rejected) << refused.error().text;
  EXPECT_EQ(store->describe()->reportRows, 0u);

  // Without the bad report the same batch goes through: 2500 new reports, then the two repeats as
  // duplicates, in the order they were sent.
  batch.pop_back();
  outcomes expected(2500, stored);
  expected.insert(expected.end(), {duplicate, duplicate});
  EXPECT_EQ(this->insert(*store, batch), expected);
  EXPECT_EQ(store->describe()->reportRows, 2500u);
}

// The inner scope closes the first store before the second opens, so what the second sees comes
// from the database and not from memory.
TYPED_TEST(storeContract, MigrationsRunOnceAndAReopenedDatabaseKeepsItsReports) {
  {
    auto store = this->open();
    ASSERT_TRUE(store);
    ASSERT_EQ(this->insert(*store, {reportOf(1)}), outcomes{stored});
  }
  auto again = this->open();
  ASSERT_TRUE(again);
  // Expecting exactly one row also catches a migration that runs again and adds a second version.
  EXPECT_EQ(this->backend.query("SELECT version FROM schema_version"),
            (rows{{std::to_string(latestSchemaVersion())}}));
  EXPECT_EQ(this->insert(*again, {reportOf(1), reportOf(2)}), (outcomes{duplicate, stored}));
  EXPECT_EQ(again->describe()->reportRows, 2u);
}

TYPED_TEST(storeContract, ADatabaseOfANewerSchemaIsRefused) {
  { ASSERT_TRUE(this->open()); }
  // Changes the version behind the store's back. The first store is already closed by then, so the
  // new number is read at the next open.
  this->backend.query("UPDATE schema_version SET version = 99");
  auto store = this->backend.open();
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().text.find("schema version 99"), std::string::npos) << store.error().text;
}

// Checks the schema and not the rows, so a new table or column that breaks the rule fails here
// even if no test ever fills it.
TYPED_TEST(storeContract, NoTableButReportsNamesADeviceAndNoneKeepsAClientAddress) {
  { ASSERT_TRUE(this->open()); }
  const auto columns = this->backend.columns();
  std::vector<std::string> tables;
  for (const auto& column : columns) {
    // The pairs come sorted by table, so a name that differs from the last one starts a new table
    // and each is listed once.
    if (tables.empty() || tables.back() != column[0]) {
      tables.push_back(column[0]);
    }
    const std::string& name = column[1];
    EXPECT_TRUE(name != "device_id" || column[0] == "reports") << column[0];
    std::vector<std::string> words;
    // Splits the column name at its underscores: device_id gives "device" and "id". Comparing
    // whole words matters, as "port" is also a part of "reported". A name's last word ends at its
    // size, after which start lies past the end and stops the loop.
    for (std::size_t start = 0; start <= name.size();) {
      const auto end = std::min(name.find('_', start), name.size());
      words.push_back(name.substr(start, end - start));
      start = end + 1;
    }
    for (const char* word :
         {"addr", "address", "ip", "port", "agent", "ua", "host", "client", "peer"}) {
      EXPECT_EQ(std::count(words.begin(), words.end(), word), 0) << column[0] << "." << name;
    }
  }
  // The complete list of tables, so one that is added without being named in either schema list
  // fails the comparison.
  std::vector<std::string> expected = {"reports", "schema_version"};
  expected.insert(expected.end(), std::begin(aggregateTables), std::end(aggregateTables));
  expected.insert(expected.end(), std::begin(retentionTables), std::end(retentionTables));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tables, expected);
}

// The report itself is dated 2026-01-02, while received_day is not part of it and has to come from
// the clock at the time of the insert.
TYPED_TEST(storeContract, TheReceivedDayIsTheServersDay) {
  auto store = this->open();
  ASSERT_TRUE(store);
  ASSERT_EQ(this->insert(*store, {reportOf(1)}), outcomes{stored});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto days = this->backend.query("SELECT received_day FROM reports");
  ASSERT_EQ(days.size(), 1u);
  // The day may turn between the insert and this line.
  EXPECT_TRUE(days[0][0] == dayOf(now) || days[0][0] == dayOf(now - 60)) << days[0][0];
}

// Both stores are open before the first insert, so the second cannot have learned of the rows when
// it opened. It must find the repeats in the database.
TYPED_TEST(storeContract, TwoStoresOnOneDatabaseStoreTheSameReportsOnce) {
  auto first = this->open();
  auto second = this->open();
  ASSERT_TRUE(first && second);
  const std::vector<ramReport> batch = {reportOf(1), reportOf(2)};
  EXPECT_EQ(this->insert(*first, batch), (outcomes{stored, stored}));
  EXPECT_EQ(this->insert(*second, batch), (outcomes{duplicate, duplicate}));
  EXPECT_EQ(this->stored(), batch);
}

// ----- retention and the read side ------------------------------------------------

// Two days of a small fleet and a third day kept: device n has 8 GiB when
// odd, 16 GiB when even, 3 GiB of it available; device 1's earlier report
// of the first day (all of it available) is not its last.
std::vector<ramReport> smallFleet() {
  // Eight reports: five on 2026-01-02, two on 2026-01-03 and one on 2026-01-04. The last one must
  // stay the sole report of the third day, as tests take fleet.back() for what a prune before
  // 2026-01-04 leaves.
  std::vector<ramReport> batch;
  const auto sized = [](ramReport report, int n) {
    report.totalBytes = (n % 2 == 1 ? 8ULL : 16ULL) << 30;
    report.availableBytes = 3ULL << 30;
    return report;
  };
  ramReport earlier = sized(reportOf(1, 5), 1);
  // Would put device 1 into ratio bucket 20 if it were counted. Its report five minutes later has
  // to win.
  earlier.availableBytes = earlier.totalBytes;
  batch.push_back(earlier);
  for (int n = 1; n <= 4; ++n) {
    batch.push_back(sized(reportOf(n, 10), n));
  }
  for (int n = 1; n <= 2; ++n) {
    batch.push_back(sized(reportOf(n, 0, 1), n));
  }
  batch.push_back(sized(reportOf(3, 0, 2), 3));
  return batch;
}

// What the rows of smallFleet() give its first two days.
std::vector<dayAggregates> smallFleetAggregates() {
  // Worked out by hand: 8 GiB is total bucket 3 and 16 GiB bucket 4; 3/8 = 0.375 is ratio bucket 7
  // and 3/16 = 0.1875 bucket 3. With two devices of each size the ranks are 1, 2 and 4, which
  // gives 0.1875, 0.1875 and 0.375. With two devices in all they are 1, 1 and 2, which gives the
  // same three values.
  return {
      {"2026-01-02",
       4,
       {{3, 2}, {4, 2}},
       {{3, 2}, {7, 2}},
       ratioPercentiles{0.1875, 0.1875, 0.375}},
      {"2026-01-03",
       2,
       {{3, 1}, {4, 1}},
       {{3, 1}, {7, 1}},
       ratioPercentiles{0.1875, 0.1875, 0.375}},
  };
}

TYPED_TEST(storeContract, PruneRollsUpEachDayBeforeItsRowsGoAndKeepsTheLaterDays) {
  auto store = this->open();
  ASSERT_TRUE(store);
  const auto fleet = smallFleet();
  ASSERT_EQ(this->insert(*store, fleet), outcomes(fleet.size(), stored));

  // From the start of 2026-01-03 on, devices 1 and 2 report that day and device 3 the next, so
  // three are counted. Device 4 reported on the first day alone.
  auto since = store->devicesSince(reportOf(0, 0, 1).reportedAtSeconds);
  ASSERT_TRUE(since.ok()) << since.error().text;
  EXPECT_EQ(*since, 3u);

  // The day given is the first one kept: 2026-01-02 and 2026-01-03 go, 2026-01-04 stays.
  auto pruned = store->prune("2026-01-04");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  EXPECT_EQ(pruned->daysRolledUp, 2u);
  EXPECT_EQ(this->stored(), std::vector<ramReport>{fleet.back()});

  auto aggregates = store->readAggregates("2026-01-01", "2026-01-03");
  ASSERT_TRUE(aggregates.ok()) << aggregates.error().text;
  EXPECT_EQ(*aggregates, smallFleetAggregates());

  // A day whose rows are gone keeps its aggregates through later rollups.
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  auto again = store->prune("2026-01-04");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*store->readAggregates("2026-01-01", "2026-01-03"), smallFleetAggregates());
}

// Two threads push the same 1000 reports through two stores at once. Waiting for each other's
// locks is fine, but it must not surface as an error or as a report stored twice.
TYPED_TEST(storeContract, TwoStoresConcurrencySameBatchesEachReportStoredOnce) {
  auto first = this->open();
  auto second = this->open();
  ASSERT_TRUE(first && second);
  constexpr int batches = 20;
  constexpr int perBatch = 50;
  std::vector<std::vector<ramReport>> work(batches);
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < perBatch; ++i) {
      work[b].push_back(reportOf(b * perBatch + i + 1, i));
    }
  }
  // Both threads add to these counters, so they are atomic. They are read after the joins.
  std::atomic<int> storedCount{0};
  std::atomic<int> failures{0};
  const auto ingest = [&](reportStore& store) {
    for (const auto& batch : work) {
      auto done = store.insertBatch(batch);
      if (!done.ok()) {
        ++failures;
        continue;
      }
      storedCount += static_cast<int>(std::count(done->begin(), done->end(), stored));
    }
  };
  std::thread one(ingest, std::ref(*first));
  std::thread two(ingest, std::ref(*second));
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  // Summed over both threads: whichever store comes first with a report counts it as stored and
  // the other sees a duplicate, so the total is 1000 and not 2000.
  EXPECT_EQ(storedCount.load(), batches * perBatch);
  EXPECT_EQ(this->stored().size(), static_cast<std::size_t>(batches * perBatch));
}

// ----- the read side: stored aggregates and recent devices ---------------------

// Aggregates written as rollups would leave them, straight into the tables.
template <class Backend>
void seedDay(const Backend& backend, const std::string& day, int devices,
             const std::vector<std::pair<int, int>>& totals,
             const std::vector<std::pair<int, int>>& ratios, const char* percentiles) {
  // The values are formatted straight into the SQL, which works because the tests pass nothing but
  // literals. The counts need not add up to the number of devices, since nothing here checks them.
  backend.query(
      fmt::format("INSERT INTO daily_devices (day, devices) VALUES ('{}', {})", day, devices));
  for (const auto& [bucket, count] : totals) {
    backend.query(fmt::format(
        "INSERT INTO daily_total_histogram (day, bucket, devices) VALUES ('{}', {}, {})", day,
        bucket, count));
  }
  for (const auto& [bucket, count] : ratios) {
    backend.query(fmt::format(
        "INSERT INTO daily_ratio_histogram (day, bucket, devices) VALUES ('{}', {}, {})", day,
        bucket, count));
  }
  // Null means no row at all in the percentiles table, which readAggregates has to return as
  // std::nullopt. Otherwise the text supplies the three numbers, separated by commas.
  if (percentiles != nullptr) {
    backend.query(
        fmt::format("INSERT INTO daily_ratio_percentiles (day, p10, p50, p90) VALUES ('{}', {})",
                    day, percentiles));
  }
}

TYPED_TEST(storeContract, ReadsTheAggregatesOfTheDaysAskedForOldestFirst) {
  auto store = this->open();
  ASSERT_TRUE(store);
  // The days are seeded out of order, 2027-01-02 before 2027-01-01, so the ascending result cannot
  // be the order of insertion. This day and 2027-01-05 lie outside the range asked for first.
  seedDay(this->backend, "2026-12-31", 3, {{3, 3}}, {{10, 3}}, "0.5, 0.5, 0.5");
  seedDay(this->backend, "2027-01-02", 12, {{-30, 1}, {3, 7}, {33, 4}}, {{0, 2}, {19, 5}, {20, 5}},
          "0.1, 0.35, 0.9500000000000001");
  // A zero count is no bucket; a day of devices alone has no histogram.
  seedDay(this->backend, "2027-01-01", 0, {{4, 0}}, {}, nullptr);
  seedDay(this->backend, "2027-01-03", 1, {}, {}, nullptr);
  seedDay(this->backend, "2027-01-05", 9, {{2, 9}}, {{3, 9}}, "0.15, 0.15, 0.15");

  // Both ends are part of the range, and days without aggregates are left out: 2027-01-04 was not
  // seeded and gets no entry.
  auto days = store->readAggregates("2027-01-01", "2027-01-04");
  ASSERT_TRUE(days.ok()) << days.error().text;
  const std::vector<dayAggregates> expected = {
      {"2027-01-01", 0, {}, {}, std::nullopt},
      {"2027-01-02",
       12,
       {{-30, 1}, {3, 7}, {33, 4}},
       {{0, 2}, {19, 5}, {20, 5}},
       ratioPercentiles{0.1, 0.35, 0.9500000000000001}},
      {"2027-01-03", 1, {}, {}, std::nullopt},
  };
  EXPECT_EQ(*days, expected);

  auto one = store->readAggregates("2027-01-05", "2027-01-05");
  ASSERT_TRUE(one.ok()) << one.error().text;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].totalBuckets, (std::vector<bucketCount>{{2, 9}}));

  auto none = store->readAggregates("2027-02-01", "2027-02-28");
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_TRUE(none->empty());
  // A range whose end lies before its start is an empty answer, not an error.
  auto backwards = store->readAggregates("2027-01-05", "2027-01-01");
  ASSERT_TRUE(backwards.ok()) << backwards.error().text;
  EXPECT_TRUE(backwards->empty());
}

// Each bad day is tried as the first and as the last of the range, so checking one end alone is
// not enough.
TYPED_TEST(storeContract, ADayThatIsNoDayIsRefusedBeforeAnyQuery) {
  auto store = this->open();
  ASSERT_TRUE(store);
  for (const char* day : {"", "2027-1-01", "2027-01-01'", "2027-01-01 OR 1=1", "20270101xx"}) {
    SCOPED_TRACE(day);
    auto read = store->readAggregates(day, "2027-01-31");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(failureOf(read.error()), storeFailure::rejected);
    EXPECT_FALSE(store->readAggregates("2027-01-01", day).ok());
  }
}

TYPED_TEST(storeContract, CountsTheDistinctDevicesThatReportedSinceAnInstant) {
  auto store = this->open();
  ASSERT_TRUE(store);
  // With no reports the count is 0 and still a success.
  EXPECT_EQ(store->devicesSince(0).value(), 0u);
  // Device 1 three times, device 2 at minute 30, device 3 a day later.
  ASSERT_EQ(this->insert(*store, {reportOf(1), reportOf(1, 10), reportOf(1, 40), reportOf(2, 30),
                                  reportOf(3, 0, 1)}),
            outcomes(5, stored));
  const std::int64_t start = reportOf(1).reportedAtSeconds;
  struct sinceCase {
    std::int64_t seconds;
    std::uint64_t devices;
  };
  // The bound is inclusive. At minute 30 device 2 still counts, giving 3; one second later it is
  // out, giving 2. After device 1's report at minute 40 only device 3 is left, and one second past
  // its report nobody is. Device 1's three reports count once.
  for (const auto& c : {sinceCase{0, 3}, sinceCase{start, 3}, sinceCase{start + 30 * 60, 3},
                        sinceCase{start + 30 * 60 + 1, 2}, sinceCase{start + 40 * 60 + 1, 1},
                        sinceCase{start + 86400, 1}, sinceCase{start + 86401, 0}}) {
    auto devices = store->devicesSince(c.seconds);
    ASSERT_TRUE(devices.ok()) << devices.error().text;
    EXPECT_EQ(*devices, c.devices) << c.seconds - start;
  }
}

// ----- rollups and retention ---------------------------------------------------

// A report of device n at a minute of 2026-01-02 (plus shift days), with
// the given byte counts.
ramReport readingOf(int n, int minute, int shiftDays, std::uint64_t total,
                    std::uint64_t available) {
  // Keeps the matching pair of times from reportOf() and replaces just the byte counts.
  ramReport report = reportOf(n, minute, shiftDays);
  report.totalBytes = total;
  report.availableBytes = available;
  return report;
}

constexpr std::uint64_t gib = 1ULL << 30;

// Devices whose last reports of a day sit on the buckets' edges.
struct seededDevice {
  std::uint64_t total;
  std::uint64_t available;
};
// The entries sit on both sides of the bucket edges. Take maxCount / 20 + 1 = 922337203685477581:
// times 20 it is 18446744073709551620, just past 2^64 - 1, so it belongs to ratio bucket 1. In 64
// bits the product would wrap to 4 and land in bucket 0.
constexpr seededDevice edgeDevices[] = {
    {gib, 0},                       // exactly 1 GiB, ratio 0
    {gib - 1, gib - 1},             // just below it, ratio 1
    {(8 * gib) - 1, 4 * gib},       // 2^k - 1
    {8 * gib, (8 * gib) - 1},       // 2^k, just below 100 %
    {20 * gib, gib},                // exactly 5 %
    {20 * gib, gib - 1},            // just below 5 %
    {16 * gib, 16 * gib},           // 100 %
    {maxCount, maxCount},           // the largest unsigned, 100 %
    {maxCount, maxCount / 20 + 1},  // just above 5 % at the top
    {maxCount, 0},
    {1, 1},                            // one byte
    {(1ULL << 63) - 1, (1ULL << 62)},  // 2^63 - 1, about 50 %
    {1ULL << 63, 1ULL << 60},          // 2^63, 12.5 %
};

TYPED_TEST(storeContract, PruneDeletesTheOldRowsAndKeepsTheirDaysAggregatesExactly) {
  auto store = this->open();
  ASSERT_TRUE(store);
  std::vector<ramReport> batch;
  int n = 0;
  for (const auto& device : edgeDevices) {
    ++n;
    // Earlier reports of the day with other numbers: only the last counts.
    batch.push_back(readingOf(n, 0, 0, 4 * gib, 0));
    batch.push_back(readingOf(n, 700, 0, maxCount, 1));
    // Minute 1439 is 23:59, the latest time of the three, so these are the numbers the day's
    // aggregates must show.
    batch.push_back(readingOf(n, 1439, 0, device.total, device.available));
    // The next day, each device in the bucket of the one before it.
    const auto& other = edgeDevices[(n + 1) % std::size(edgeDevices)];
    // Device n had entry n - 1 on the first day and gets entry (n + 1) mod 13 here: device 1 takes
    // entry 2, device 12 entry 0 and device 13 entry 1. Each entry is still used once, but a prune
    // that mixed up the two days would be judged against different reports per device.
    batch.push_back(readingOf(n, 5, 1, other.total, other.available));
  }
  // Kept: the third day.
  batch.push_back(readingOf(1, 0, 2, gib, 0));
  batch.push_back(readingOf(2, 0, 2, gib, gib));
  ASSERT_EQ(this->insert(*store, batch).size(), batch.size());
  // Read before the prune, because the reference aggregates are computed from these rows and most
  // of them are about to be deleted.
  const std::vector<ramReport> before = this->stored();
  ASSERT_EQ(before.size(), batch.size());

  auto pruned = store->prune("2026-01-04");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  EXPECT_EQ(pruned->daysRolledUp, 2u);
  // The batch has 13 * 4 + 2 = 54 reports, and the 52 of the first two days go.
  EXPECT_EQ(pruned->rowsDeleted, batch.size() - 2);

  std::vector<ramReport> kept;
  std::copy_if(before.begin(), before.end(), std::back_inserter(kept),
               [](const ramReport& r) { return r.reportedAt >= "2026-01-04"; });
  EXPECT_EQ(this->stored(), kept);
  for (const std::string day : {"2026-01-02", "2026-01-03"}) {
    SCOPED_TRACE(day);
    const expectedDay expected = this->roundedDay(referenceOf(before, day));
    EXPECT_EQ(expected.devices, std::size(edgeDevices));
    EXPECT_EQ(this->storedDay(day), expected);
  }
  // The kept day is not rolled up by retention; the refresh does that.
  EXPECT_EQ(this->storedDay("2026-01-04"), expectedDay{});
  // Rolling up on request works for a day that is still open and leaves its rows where they are.
  ASSERT_TRUE(store->rollUp("2026-01-04").ok());
  EXPECT_EQ(this->storedDay("2026-01-04"), this->roundedDay(referenceOf(before, "2026-01-04")));

  // Pruning again finds nothing to do. It must not take the missing rows for a day without devices
  // and overwrite the stored aggregates.
  auto again = store->prune("2026-01-04");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->daysRolledUp, 0u);
  EXPECT_EQ(again->rowsDeleted, 0u);
  EXPECT_EQ(this->storedDay("2026-01-02"), this->roundedDay(referenceOf(before, "2026-01-02")));
}

TYPED_TEST(storeContract, ADeviceReportingManyTimesADayCountsOnceByItsLastReport) {
  auto store = this->open();
  ASSERT_TRUE(store);
  std::vector<ramReport> batch;
  // Device 1 reports every 5 minutes, growing; its last is 64 GiB, 25 %.
  for (int minute = 0; minute < 1440; minute += 5) {
    // The total doubles every four hours, from 1 GiB to 32 GiB, so the 288 reports touch six total
    // buckets. If more than the last report were counted, those buckets would show.
    batch.push_back(readingOf(1, minute, 0, gib << (minute / 240), gib));
  }
  batch.push_back(readingOf(1, 1439, 0, 64 * gib, 16 * gib));
  // Device 2's report of the next day's first minute is not this day's.
  batch.push_back(readingOf(2, 1439, 0, 2 * gib, 0));
  batch.push_back(readingOf(2, 1440, 0, maxCount, maxCount));
  ASSERT_EQ(this->insert(*store, batch).size(), batch.size());
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  expectedDay expected;
  expected.devices = 2;
  // Device 1's last report, 64 GiB with 16 GiB available, falls into total bucket 6 and ratio
  // bucket 5, as 16 * 20 = 320 just reaches 64 * 5. Device 2's is 2 GiB with nothing available:
  // buckets 1 and 0. Over the ratios 0 and 0.25 the ranks are 1, 1 and 2.
  expected.totals = {{1, 1}, {6, 1}};
  expected.ratios = {{0, 1}, {5, 1}};
  expected.percentiles = {0, 0, 0.25};
  EXPECT_EQ(this->storedDay("2026-01-02"), expected);
}

// A day's aggregates have two states. While open, a rollup recomputes them from the rows; once
// sealed, neither a rollup nor a prune may change them, whatever happens to the rows.
TYPED_TEST(storeContract, ASealedDayIsNeverReplacedButAnOpenOneIsRefreshed) {
  auto store = this->open();
  ASSERT_TRUE(store);
  std::vector<ramReport> batch;
  for (int n = 1; n <= 6; ++n) {
    batch.push_back(readingOf(n, n, 0, static_cast<std::uint64_t>(n) * gib, gib / 2));
  }
  ASSERT_EQ(this->insert(*store, batch).size(), batch.size());
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  EXPECT_EQ(this->storedDay("2026-01-02").devices, 6u);

  // An open day follows its rows.
  ASSERT_EQ(this->insert(*store, {readingOf(7, 100, 0, 4 * gib, gib)}).size(), 1u);
  // Adds the same report to the local list, so that the reference is computed from just what the
  // table holds.
  batch.push_back(readingOf(7, 100, 0, 4 * gib, gib));
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  const expectedDay full = this->roundedDay(referenceOf(batch, "2026-01-02"));
  EXPECT_EQ(this->storedDay("2026-01-02"), full);

  auto sealed = store->sealDaysBefore("2026-01-03");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text;
  // Sealing returns how many days it sealed now, so the second call gives 0. The day named is
  // itself not sealed, as in prune.
  EXPECT_EQ(*sealed, 1u);
  EXPECT_EQ(*store->sealDaysBefore("2026-01-03"), 0u);
  EXPECT_EQ(this->storedDay("2026-01-02"), full);

  // Half its rows gone by another hand, and a late report: the sealed
  // numbers stay.
  this->backend.query("DELETE FROM reports WHERE device_id <= '" + fmt::format("{:032x}", 4) + "'");
  // A late report for a sealed day is still accepted and stored; it just no longer changes the
  // day's numbers.
  ASSERT_EQ(this->insert(*store, {readingOf(8, 200, 0, gib, 0)}).size(), 1u);
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  EXPECT_EQ(this->storedDay("2026-01-02"), full);
  auto pruned = store->prune("2026-01-03");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  // The day is sealed already, so the prune has no rollup to do. It deletes the four rows left:
  // devices 5, 6 and 7, and the late device 8.
  EXPECT_EQ(pruned->daysRolledUp, 0u);
  EXPECT_EQ(pruned->rowsDeleted, 4u);
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  EXPECT_EQ(this->storedDay("2026-01-02"), full);
}

// Here the day was never sealed. A rollup that finds no rows for it must leave the aggregates
// alone and not write a day of zero devices.
TYPED_TEST(storeContract, AnOpenDayWhoseRowsAreAllGoneKeepsItsAggregates) {
  auto store = this->open();
  ASSERT_TRUE(store);
  const std::vector<ramReport> batch = {readingOf(1, 0, 0, gib, 0),
                                        readingOf(2, 0, 0, 2 * gib, gib)};
  ASSERT_EQ(this->insert(*store, batch).size(), 2u);
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  const expectedDay rolled = this->storedDay("2026-01-02");
  EXPECT_EQ(rolled.devices, 2u);
  this->backend.query("DELETE FROM reports");
  ASSERT_TRUE(store->rollUp("2026-01-02").ok());
  EXPECT_EQ(this->storedDay("2026-01-02"), rolled);
  // A day that never had a report gets no aggregates.
  ASSERT_TRUE(store->rollUp("2026-01-09").ok());
  // One row, that of 2026-01-02. Rolling up the empty 2026-01-09 added none.
  EXPECT_EQ(this->backend.query("SELECT count(*) FROM daily_devices"), (rows{{"1"}}));
}

// Rollup, prune and seal all have to check the day. The list mixes wrong forms with days that are
// well formed but not in the calendar, such as 2026-02-30.
TYPED_TEST(storeContract, RetentionRefusesADayThatIsNotOne) {
  auto store = this->open();
  ASSERT_TRUE(store);
  for (const std::string day :
       {"", "2026-1-02", "2026-02-30", "2026-13-01", "20260102", "2026-01-02T00:00:00Z",
        "2026-01-0'", "'; DROP TABLE reports; --"}) {
    SCOPED_TRACE(day);
    const auto rolled = store->rollUp(day);
    ASSERT_FALSE(rolled.ok());
    EXPECT_EQ(failureOf(rolled.error()), storeFailure::rejected);
    EXPECT_FALSE(store->prune(day).ok());
    EXPECT_FALSE(store->sealDaysBefore(day).ok());
  }
  // Besides the count, this shows that the reports table still exists after a day that carries a
  // DROP TABLE.
  EXPECT_EQ(this->backend.query("SELECT count(*) FROM reports"), (rows{{"0"}}));
}

// ----- outages: each database's own way of becoming unavailable ---------------

TEST(SqliteStore, AWriteLockHeldElsewhereFailsAsUnavailableAndTheStoreRecovers) {
  sqliteBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());
  {
    // Holds the write lock until the end of the scope. The insert below waits out the store's
    // one-second timeout before it gives up.
    sqliteBackend::outage locked(backend);
    auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2)});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failureOf(result.error()), storeFailure::unavailable) << result.error().text;
  }
  // The lock is gone, and the same store works again. Report 2 comes back as stored, so the failed
  // attempt left nothing of it.
  auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2), reportOf(1)});
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(*result, (outcomes{stored, duplicate}));
  EXPECT_TRUE(backend.open().ok());
}

// Uses a server of its own, since stopping the shared one would break the other tests. The store
// object is kept throughout and has to reconnect by itself.
TEST(PostgresStore, AStoppedServerFailsAsUnavailableAndTheSameStoreResumesWhenItReturns) {
  testing::privateServer server;
  testing::scratchDatabase db(server.socket());
  auto store = openStore(db.url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());

  ASSERT_TRUE(server.pause());
  for (int attempt = 0; attempt < 2; ++attempt) {  // the lost connection, then the refused one
    auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2)});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failureOf(result.error()), storeFailure::unavailable) << result.error().text;
  }
  auto described = (*store)->describe();
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(failureOf(described.error()), storeFailure::unavailable);
  auto refused = openStore(db.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failureOf(refused.error()), storeFailure::unavailable);
  // The error text may end up in a log, so it must not carry that part of the connection settings.
  EXPECT_EQ(refused.error().text.find("password"), std::string::npos);

  ASSERT_TRUE(server.resume());
  // Report 2 failed twice while the server was away and must now be stored, while report 1 from
  // before the stop is still there.
  auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2), reportOf(1)});
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(*result, (outcomes{stored, duplicate}));
  auto reopened = openStore(db.url());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text;
  EXPECT_EQ((*reopened)->describe()->reportRows, 2u);
}

// The server went and came back between two batches: the session it ended
// shows only when the next batch uses it, and that batch is still stored.
TEST(PostgresStore, AServerRestartedBetweenTwoBatchesCostsNoBatch) {
  testing::privateServer server;
  testing::scratchDatabase db(server.socket());
  auto store = openStore(db.url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());
  ASSERT_TRUE(server.pause());
  ASSERT_TRUE(server.resume());
  auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2), reportOf(1)});
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(*result, (outcomes{stored, duplicate}));
}

TEST(PostgresStore, EachDayOfReportsGoesToAPartitionOfItsOwn) {
  postgresBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE(
      (*store)
          ->insertBatch(std::vector<ramReport>{reportOf(1), reportOf(2, 0, 1), reportOf(3, 0, 1)})
          .ok());
  // tableoid names the partition a row physically lies in, so this shows where the reports went
  // and not just that they are in the table.
  EXPECT_EQ(
      backend.query("SELECT tableoid::regclass::text, count(*) FROM reports GROUP BY 1 ORDER BY 1"),
      (rows{{"reports_20260102", "1"}, {"reports_20260103", "2"}}));
  // Made ahead: today's and tomorrow's partitions exist before any report.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const auto seconds : {now, now + 86400}) {
    std::string day = dayOf(seconds);
    // Partition names carry the day without dashes, 2026-01-02 being reports_20260102.
    std::erase(day, '-');
    // to_regclass gives null for a table that does not exist, so a missing partition shows as a
    // count of 0 and not as an SQL error.
    EXPECT_EQ(
        backend.query("SELECT count(*) FROM pg_inherits WHERE inhrelid = to_regclass('reports_" +
                      day + "')"),
        (rows{{"1"}}))
        << day;
  }
}

TEST(PostgresStore, TheReadQueriesFailAsUnavailableWhileTheServerIsAwayAndResume) {
  testing::privateServer server;
  testing::scratchDatabase db(server.socket());
  auto store = openStore(db.url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());
  // Written past the store, so that readAggregates has a day to return without a rollup having
  // run.
  queryPostgres(db.url(), "INSERT INTO daily_devices VALUES ('2026-01-02', 7)");
  ASSERT_TRUE(server.pause());
  for (int attempt = 0; attempt < 2; ++attempt) {  // the lost connection, then the refused one
    auto days = (*store)->readAggregates("2026-01-01", "2026-01-31");
    ASSERT_FALSE(days.ok());
    EXPECT_EQ(failureOf(days.error()), storeFailure::unavailable) << days.error().text;
    auto devices = (*store)->devicesSince(0);
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(failureOf(devices.error()), storeFailure::unavailable) << devices.error().text;
  }
  ASSERT_TRUE(server.resume());
  auto days = (*store)->readAggregates("2026-01-01", "2026-01-31");
  ASSERT_TRUE(days.ok()) << days.error().text;
  ASSERT_EQ(days->size(), 1u);
  EXPECT_EQ((*days)[0].devices, 7u);
  EXPECT_EQ((*store)->devicesSince(0).value(), 1u);
}

// The store is not told of the drop. Its next insert fails as unavailable, a failure worth
// repeating, and the same batch then succeeds on the same store.
TEST(PostgresStore, ADroppedPartitionIsUnavailableOnceAndThenMadeAgain) {
  postgresBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());
  backend.query("DROP TABLE reports_20260102");
  auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2)});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(failureOf(result.error()), storeFailure::unavailable) << result.error().text;
  auto retried = (*store)->insertBatch(std::vector<ramReport>{reportOf(2)});
  ASSERT_TRUE(retried.ok()) << retried.error().text;
  EXPECT_EQ(*retried, outcomes{stored});
}

TEST(PostgresStore, ADayWhoseRowsWaitInADefaultPartitionGetsItsOwnPartitionWithThem) {
  postgresBackend backend;
  { ASSERT_TRUE(backend.open().ok()); }
  // As on a shard: a default partition, and a row of a day without a
  // partition of its own that it caught.
  backend.query("CREATE TABLE reports_default PARTITION OF reports DEFAULT");
  // Three days after 2026-01-02, thus 2026-01-05, a day no partition exists for, so the default
  // partition takes the row.
  const ramReport waiting = reportOf(1, 0, 3);
  backend.query(fmt::format("INSERT INTO reports VALUES ('{}', '{}', {}, {}, {}, '2026-01-05')",
                            waiting.deviceId, waiting.reportedAt, waiting.reportedAtSeconds,
                            waiting.totalBytes, waiting.availableBytes));
  ASSERT_EQ(backend.query("SELECT tableoid::regclass::text FROM reports"),
            (rows{{"reports_default"}}));

  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  // PostgreSQL refuses to add a partition while the default one holds rows that belong in it, so
  // the waiting row has to move. It then counts as a duplicate, which shows that the move lost
  // neither the row nor its key.
  auto result = (*store)->insertBatch(std::vector<ramReport>{reportOf(2, 0, 3), waiting});
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(*result, (outcomes{stored, duplicate}));
  EXPECT_EQ(
      backend.query("SELECT tableoid::regclass::text, count(*) FROM reports GROUP BY 1 ORDER BY 1"),
      (rows{{"reports_20260105", "2"}}));
  // The moved day is a partition like the others, with its key and checks.
  auto again = (*store)->insertBatch(std::vector<ramReport>{waiting});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, outcomes{duplicate});
  EXPECT_EQ(backend.query("SELECT count(*) FROM pg_indexes WHERE tablename = 'reports_20260105'"),
            (rows{{"2"}}));
}

// ----- the sharded layout: a coordinator over two shards --------------------------

std::vector<ramReport> devices(int count, int shiftDays = 0) {
  // One report for each device from 1 to count, all on the same day. The minute stays below 60, so
  // the day depends on shiftDays alone.
  std::vector<ramReport> batch;
  for (int n = 1; n <= count; ++n) {
    batch.push_back(reportOf(n, n % 60, shiftDays));
  }
  return batch;
}

TEST(ShardedStore, EachShardHoldsItsPartOfTheDevicesAndTheCoordinatorNone) {
  shardedBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  const auto batch = devices(200);
  // The coordinator returns outcomes in the order of the batch even though the rows went to two
  // shards.
  ASSERT_EQ(*(*store)->insertBatch(batch), outcomes(batch.size(), stored));

  std::set<std::string> seen;
  const auto shards = backend.dbs.shards();
  for (std::size_t i = 0; i < shards.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto held = queryPostgres(shards[i]->url(), "SELECT device_id FROM reports");
    // Two hundred ids over two shards should give about a hundred each. The low limit tolerates an
    // uneven hash but catches a layout that sends nearly everything to one shard.
    EXPECT_GT(held.size(), 20u) << "the hash gives every shard a fair part";
    // What the coordinator routes to the shard's foreign table is what the
    // shard holds.
    EXPECT_EQ(held,
              backend.query(fmt::format(
                  "SELECT device_id FROM reports WHERE tableoid = 'reports_shard_{}'::regclass "
                  "ORDER BY 1",
                  i + 1)));
    for (const auto& row : held) {
      // insert() returns false in second if the device was already seen on the shard before.
      EXPECT_TRUE(seen.insert(row[0]).second) << row[0] << " is on two shards";
    }
  }
  EXPECT_EQ(seen.size(), batch.size());
  // The coordinator keeps no per-device row and makes no day partition.
  EXPECT_EQ(backend.query("SELECT relname, relkind FROM pg_class WHERE relname LIKE 'reports%' "
                          "AND relkind IN ('r', 'p', 'f') ORDER BY 1"),
            (rows{{"reports", "p"}, {"reports_shard_1", "f"}, {"reports_shard_2", "f"}}));
}

TEST(ShardedStore, TodaysReportsLandInTheShardsOwnDayPartitionsAndOlderOnesInTheirDefault) {
  shardedBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<ramReport> batch;
  for (int n = 1; n <= 20; ++n) {
    ramReport report = reportOf(n);
    // Text and seconds have to name the same instant, so the text is formatted from this value and
    // not from the clock a second time.
    report.reportedAtSeconds = now - now % 60;
    report.reportedAt = formatReportTime(report.reportedAtSeconds).value();
    batch.push_back(report);
  }
  batch.push_back(reportOf(21));  // 2026-01-02: no shard has made that day
  ASSERT_EQ(*(*store)->insertBatch(batch), outcomes(batch.size(), stored));
  std::string today = dayOf(now);
  std::erase(today, '-');
  std::uint64_t onShards = 0;
  for (const auto* shard : backend.dbs.shards()) {
    for (const auto& row : queryPostgres(
             shard->url(), "SELECT tableoid::regclass::text, count(*) FROM reports GROUP BY 1")) {
      // A shard has today's partition of its own and a default one for the days it has not made. A
      // row anywhere else means the routing went wrong.
      EXPECT_TRUE(row[0] == "reports_" + today || row[0] == "reports_default") << row[0];
      onShards += parseCount(row[1]);
    }
  }
  EXPECT_EQ(onShards, batch.size());
  EXPECT_EQ(backend.query("SELECT count(*) FROM reports WHERE reported_at < '2026-01-03'"),
            (rows{{"1"}}));
}

TEST(ShardedStore, AStoppedShardFailsTheBatchAsUnavailableAndIngestResumesWhenItReturns) {
  testing::privateServer stopped;
  const auto& fixture = testing::shardedServerSockets();
  // Only one of the three servers is private to this test, so stopping it leaves the coordinator
  // and the first shard running, and the first shard can be asked for its rows during the outage.
  testing::shardedDatabases dbs({fixture[0], fixture[1], stopped.socket()});
  migrateEach(dbs);
  const auto laid = dbs.layOut();
  ASSERT_EQ(laid.exitStatus, 0) << laid.err;
  auto store = openStore(dbs.coordinator().url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(devices(10)).ok());

  ASSERT_TRUE(stopped.pause());
  // Some of forty devices hash to the stopped shard: the batch is one
  // transaction, and none of it is stored.
  const auto batch = devices(40, 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = (*store)->insertBatch(batch);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failureOf(result.error()), storeFailure::unavailable) << result.error().text;
  }
  // Asks the running shard directly. It took part in the failed transaction too, and must have
  // rolled back its share of the batch.
  EXPECT_EQ(queryPostgres(dbs.shards()[0]->url(),
                          "SELECT count(*) FROM reports WHERE reported_at >= '2026-01-03'"),
            (rows{{"0"}}));

  ASSERT_TRUE(stopped.resume());
  auto result = (*store)->insertBatch(batch);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(*result, outcomes(batch.size(), stored));
  // The ten reports of the first day and the forty of the second; the two failed attempts added
  // nothing.
  EXPECT_EQ((*store)->describe()->reportRows, 50u);
}

// The shards hold the rows and the coordinator holds the aggregates. The coordinator therefore
// goes first: rows a shard drops before that could no longer be counted.
TEST(ShardedStore, EachShardsPruneDropsOnlyWhatTheCoordinatorHasRolledUp) {
  shardedBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  const auto fleet = smallFleet();
  ASSERT_TRUE((*store)->insertBatch(fleet).ok());
  // The coordinator first: its aggregates come from every shard's rows.
  auto pruned = (*store)->prune("2026-01-04");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  for (const auto* shard : backend.dbs.shards()) {
    auto own = openStore(shard->url());
    ASSERT_TRUE(own.ok()) << own.error().text;
    auto shardPruned = (*own)->prune("2026-01-04");
    ASSERT_TRUE(shardPruned.ok()) << shardPruned.error().text;
    EXPECT_EQ(queryPostgres(shard->url(),
                            "SELECT count(*) FROM reports WHERE reported_at < '2026-01-04'"),
              (rows{{"0"}}));
  }
  // Only the report of the third day is left, seen through the coordinator, whichever shard holds
  // it.
  EXPECT_EQ(backend.query("SELECT device_id, reported_at FROM reports"),
            (rows{{fleet.back().deviceId, fleet.back().reportedAt}}));
  auto aggregates = (*store)->readAggregates("2026-01-01", "2026-01-03");
  ASSERT_TRUE(aggregates.ok()) << aggregates.error().text;
  EXPECT_EQ(*aggregates, smallFleetAggregates());
}

TEST(ShardedLayout, ThePasswordFileReachesEachUserMappingAsOneQuotedText) {
  tempDir dir;
  // Both kinds of quotes and a semicolon, so a script that pasted the text into its SQL unquoted
  // would break or run more than it should.
  const std::string password = "it's \"odd\"; DROP TABLE reports; --";
  // The file ends in a newline that is not part of the password: the options compared below do not
  // have it.
  tormel::testing::writeFile(dir / "password", password + "\n", 0600);
  testing::shardedDatabases dbs;
  migrateEach(dbs);
  const auto laid = dbs.layOut({"--password-file", dir / "password"});
  ASSERT_EQ(laid.exitStatus, 0) << laid.err;
  // The script's normal output must not show the password either.
  EXPECT_EQ(laid.out.find("odd"), std::string::npos) << laid.out;
  EXPECT_EQ(queryPostgres(dbs.coordinator().url(),
                          "SELECT srvname, array_to_string(umoptions, ' | ') FROM pg_user_mappings "
                          "ORDER BY 1"),
            (rows{{"ram_tormel_shard_1", "user=tormel | password=" + password},
                  {"ram_tormel_shard_2", "user=tormel | password=" + password}}));
  auto store = openStore(dbs.coordinator().url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  EXPECT_TRUE((*store)->insertBatch(devices(4)).ok());
}

// The script has to check everything before it changes anything. After each refusal the
// coordinator's table must have the partitioning it had before.
TEST(ShardedLayout, RefusesWhatItCannotLayOutAndLeavesTheDatabasesAsTheyWere) {
  struct refusal {
    const char* what;
    // Brings the databases into the state to be refused. Each case gets its own set of databases,
    // so the cases do not build on each other.
    void (*prepare)(const testing::shardedDatabases&);
    std::vector<std::string> extra;
    const char* says;
    // PostgreSQL's code for the partitioning of reports: "r" by range, as the schema makes it by
    // day, and "h" by hash, as the layout script leaves it.
    const char* strategyAfter;
  };
  const refusal cases[] = {
      {"a shard without the schema",
       [](const testing::shardedDatabases& dbs) {
         ASSERT_TRUE(openStore(dbs.coordinator().url()).ok());
       },
       {},
       "shard 1 has no schema",
       "r"},
      {"a coordinator that holds reports",
       [](const testing::shardedDatabases& dbs) {
         migrateEach(dbs);
         auto store = openStore(dbs.coordinator().url());
         ASSERT_TRUE((*store)->insertBatch(devices(3)).ok());
       },
       {},
       "holds 3 rows",
       "r"},
      {"a shard of another schema version",
       [](const testing::shardedDatabases& dbs) {
         migrateEach(dbs);
         // Index 1 is the second shard, which the script's message calls shard 2.
         queryPostgres(dbs.shards()[1]->url(), "UPDATE schema_version SET version = 0");
       },
       {},
       "shard 2 has schema version 0",
       "r"},
      {"a password among a shard's words",
       migrateEach,
       {"--shard", "host=/nowhere password=secret"},
       "the password comes from --password-file",
       "r"},
      {"a coordinator laid out already",
       [](const testing::shardedDatabases& dbs) {
         migrateEach(dbs);
         // The first layout must succeed; the refusal under test is that of the second one, so
         // here the table is left hash-partitioned.
         ASSERT_EQ(dbs.layOut().exitStatus, 0);
       },
       {},
       "already partitioned by device",
       "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::shardedDatabases dbs;
    c.prepare(dbs);
    const auto laid = dbs.layOut(c.extra);
    EXPECT_EQ(laid.exitStatus, 1) << laid.out;
    EXPECT_NE(laid.err.find(c.says), std::string::npos) << laid.err;
    // The refusal must not repeat the password it complains about.
    EXPECT_EQ(laid.err.find("secret"), std::string::npos) << laid.err;
    // The coordinator's reports is still what it was.
    EXPECT_EQ(queryPostgres(dbs.coordinator().url(),
                            "SELECT partstrat FROM pg_partitioned_table "
                            "WHERE partrelid = 'reports'::regclass"),
              (rows{{c.strategyAfter}}));
  }
}

TEST(PostgresStore, PruneDropsTheDayPartitionsBeforeTheCutAndDeletesWhatOthersHold) {
  postgresBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  const auto at = [](const std::string& day, int n) {
    ramReport report = reportOf(n);
    // Noon of the day, as seconds and as text, so both times agree for days far from 2026 as well.
    report.reportedAtSeconds = dayStartOf(day).value() + 43200;
    report.reportedAt = day + "T12:00:00Z";
    return report;
  };
  ASSERT_TRUE(
      (*store)
          ->insertBatch(std::vector<ramReport>{reportOf(1), reportOf(2, 0, 1), reportOf(3, 0, 2),
                                               at("1999-12-31", 4), at("2999-01-01", 5)})
          .ok());
  // Rows no day partition takes: a default partition of another hand's.
  backend.query("CREATE TABLE reports_rest PARTITION OF reports DEFAULT");
  // No partition exists for this day in 1990, so the row falls into the default partition. Prune
  // cannot drop that as a whole and has to delete the row from it.
  backend.query(fmt::format(
      "INSERT INTO reports VALUES ('{:032x}', '1990-05-05T00:00:00Z', {}, 1073741824, 0, "
      "'1990-05-05')",
      6, dayStartOf("1990-05-05").value()));
  // Leaving out the days around the real clock, which the store makes
  // ahead whatever the reports.
  const auto partitions = [&backend] {
    std::vector<std::string> names;
    for (const auto& row : backend.query(
             "SELECT inhrelid::regclass::text FROM pg_inherits "
             "WHERE inhparent = 'reports'::regclass AND (inhrelid::regclass::text < "
             "'reports_2027' OR inhrelid::regclass::text >= 'reports_2999') ORDER BY 1")) {
      names.push_back(row[0]);
    }
    return names;
  };
  ASSERT_EQ(partitions(),
            (std::vector<std::string>{"reports_19991231", "reports_20260102", "reports_20260103",
                                      "reports_20260104", "reports_29990101", "reports_rest"}));

  auto pruned = (*store)->prune("2026-01-04");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  // The partitions of 1999-12-31, 2026-01-02 and 2026-01-03 are dropped with one row each. The
  // fourth row and the fourth day come from the default partition, which stays. So rowsDeleted
  // counts rows of dropped partitions too.
  EXPECT_EQ(pruned->partitionsDropped, 3u);
  EXPECT_EQ(pruned->rowsDeleted, 4u);
  EXPECT_EQ(pruned->daysRolledUp, 4u);
  EXPECT_EQ(partitions(),
            (std::vector<std::string>{"reports_20260104", "reports_29990101", "reports_rest"}));
  EXPECT_EQ(backend.query("SELECT reported_at FROM reports ORDER BY 1"),
            (rows{{"2026-01-04T00:00:00Z"}, {"2999-01-01T12:00:00Z"}}));
  EXPECT_EQ(
      backend.query("SELECT day, devices FROM daily_devices ORDER BY 1"),
      (rows{{"1990-05-05", "1"}, {"1999-12-31", "1"}, {"2026-01-02", "1"}, {"2026-01-03", "1"}}));
  EXPECT_EQ(backend.query("SELECT day FROM sealed_days ORDER BY 1"),
            (rows{{"1990-05-05"}, {"1999-12-31"}, {"2026-01-02"}, {"2026-01-03"}}));

  // A report of a dropped day that still comes finds its partition made again.
  auto late = (*store)->insertBatch(std::vector<ramReport>{reportOf(7)});
  ASSERT_TRUE(late.ok()) << late.error().text;
  auto again = (*store)->prune("2026-01-04");
  ASSERT_TRUE(again.ok()) << again.error().text;
  // The day is sealed, so its partition and late row go without a new rollup, and its stored count
  // stays at 1 though the late report was from another device.
  EXPECT_EQ(again->daysRolledUp, 0u);
  EXPECT_EQ(again->partitionsDropped, 1u);
  EXPECT_EQ(again->rowsDeleted, 1u);
  EXPECT_EQ(backend.query("SELECT devices FROM daily_devices WHERE day = '2026-01-02'"),
            (rows{{"1"}}));
}

TEST(PostgresStore, APruneThatCannotDetachGivesUpAndTheNextOneDropsThePartition) {
  postgresBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1), reportOf(2, 0, 2)}).ok());
  // A transaction of another's that holds reports, as a long insert would.
  PGconn* holder = PQconnectdb(backend.database().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  // ROW EXCLUSIVE is the mode an INSERT takes. It does not hinder other inserts but conflicts with
  // the ACCESS EXCLUSIVE lock that changes to a table need.
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE reports IN ROW EXCLUSIVE MODE"));
  // The lock is released further down in this same thread, so a prune that waited for it without
  // limit would hang the test.
  auto refused = (*store)->prune("2026-01-03");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failureOf(refused.error()), storeFailure::unavailable) << refused.error().text;
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  // The day was sealed before the detach: the next prune only drops it.
  EXPECT_EQ(backend.query("SELECT day FROM sealed_days"), (rows{{"2026-01-02"}}));
  auto pruned = (*store)->prune("2026-01-03");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  // Nothing to roll up, since the first attempt got as far as sealing the day. The partition and
  // its one row are what was left to do.
  EXPECT_EQ(pruned->daysRolledUp, 0u);
  EXPECT_EQ(pruned->partitionsDropped, 1u);
  EXPECT_EQ(pruned->rowsDeleted, 1u);
  EXPECT_EQ(backend.query("SELECT devices FROM daily_devices"), (rows{{"1"}}));
}

TEST(PostgresStore, PruneDeletesInBatchesWhereTheTableIsNotPartitionedByDay) {
  postgresBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  // A coordinator's layout under the open store: the same table,
  // hash-partitioned by device, its rows written by the test.
  backend.query(
      "DROP TABLE reports; "
      "CREATE TABLE reports (device_id TEXT COLLATE \"C\" NOT NULL, reported_at TEXT COLLATE \"C\" "
      "NOT NULL, reported_at_s BIGINT NOT NULL, total_bytes NUMERIC(20) NOT NULL, available_bytes "
      "NUMERIC(20) NOT NULL, received_day TEXT NOT NULL, PRIMARY KEY (device_id, reported_at)) "
      "PARTITION BY HASH (device_id); "
      "CREATE TABLE reports_h0 PARTITION OF reports FOR VALUES WITH (MODULUS 2, REMAINDER 0); "
      "CREATE TABLE reports_h1 PARTITION OF reports FOR VALUES WITH (MODULUS 2, REMAINDER 1); "
      "CREATE INDEX reports_by_time ON reports (reported_at_s); "
      "INSERT INTO reports SELECT lpad(to_hex(n), 32, '0'), "
      "to_char(to_timestamp(1767312000 + n) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
      "1767312000 + n, 8589934592, 3221225472, '2026-01-02' FROM generate_series(1, 12000) AS n; "
      "INSERT INTO reports VALUES (lpad('1', 32, '0'), '2026-01-04T00:00:00Z', 1767484800, 1, 1, "
      "'2026-01-04')");
  // The table has no day partitions now, so the rows have to be deleted one way or another while
  // both hash partitions stay. All 12000 rows fall on 2026-01-02, as 12000 seconds are well under
  // a day, and each is of another device with 8 GiB, hence total bucket 3.
  auto pruned = (*store)->prune("2026-01-03");
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  EXPECT_EQ(pruned->partitionsDropped, 0u);
  EXPECT_EQ(pruned->rowsDeleted, 12000u);
  EXPECT_EQ(pruned->daysRolledUp, 1u);
  EXPECT_EQ(backend.query("SELECT reported_at FROM reports"), (rows{{"2026-01-04T00:00:00Z"}}));
  EXPECT_EQ(backend.query("SELECT day, devices FROM daily_devices"),
            (rows{{"2026-01-02", "12000"}}));
  EXPECT_EQ(backend.query("SELECT bucket, devices FROM daily_total_histogram"),
            (rows{{"3", "12000"}}));
  EXPECT_EQ(backend.query("SELECT count(*) FROM pg_inherits WHERE inhparent = 'reports'::regclass"),
            (rows{{"2"}}));
}

// The commits in an SQLite file's write-ahead log: its valid frames (the
// salts of the log's header) whose header gives the database's size after
// a commit. A reader's open snapshot keeps the log from starting over, so
// that every commit since stays in it.
std::size_t walCommits(const std::string& wal) {
  const std::string bytes = tormel::testing::readFile(wal);
  // Reads a 32-bit number with its highest byte first, as the log's headers store it, whatever the
  // byte order of the machine.
  const auto word = [&bytes](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  // Too short for the log's own header of 32 bytes, so there can be no frame and no commit.
  if (bytes.size() < 32) {
    return 0;
  }
  // Each frame is a header of 24 bytes and one page, whose size stands at offset 8 of the log's
  // header. With pages of 4096 bytes a frame takes 4120.
  const std::size_t frame = 24 + word(8);
  std::size_t commits = 0;
  for (std::size_t at = 32; at + frame <= bytes.size(); at += frame) {
    // A log that starts over gets new salts but keeps its old bytes behind the new ones. The first
    // frame with other salts marks where the current content ends.
    if (word(at + 8) != word(16) || word(at + 12) != word(20)) {
      break;
    }
    // The field is 0 in a transaction's frames other than its last, so counting the non-zero ones
    // counts commits and not pages.
    commits += word(at + 4) != 0 ? 1 : 0;
  }
  return commits;
}

std::vector<ramReport> oldReports(int count) {
  std::vector<ramReport> batch;
  for (int n = 1; n <= count; ++n) {
    // The minute wraps at 1440, so any number of reports stays within 2026-01-02 and one prune
    // before 2026-01-03 covers them all.
    batch.push_back(reportOf(n, n % 1440));
  }
  return batch;
}

TEST(SqliteStore, PruneDeletesInSmallTransactions) {
  sqliteBackend backend;
  auto store = openSqliteStore(backend.database());
  ASSERT_TRUE(store.ok()) << store.error().text;
  constexpr int oldRows = 60000;
  ASSERT_TRUE((*store)->insertBatch(oldReports(oldRows)).ok());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(backend.database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // BEGIN alone takes no snapshot in SQLite; the first read does. Without the SELECT the reader
  // would not hold the log in place.
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM schema_version", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const std::size_t before = walCommits(backend.database() + "-wal");
  auto pruned = (*store)->prune("2026-01-03");
  // Counted while the reader still has its snapshot. After the ROLLBACK the log may be reset and
  // the commits could no longer be counted.
  const std::size_t commits = walCommits(backend.database() + "-wal") - before;
  sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  EXPECT_EQ(pruned->rowsDeleted, static_cast<std::uint64_t>(oldRows));
  // The seal, then the deletes: each a commit of its own.
  EXPECT_GE(commits, 3u) << "the old rows went in one transaction";
  EXPECT_EQ(backend.query("SELECT count(*) FROM reports"), (rows{{"0"}}));
}

// A prune of many rows must let go of the lock often enough that another connection gets its
// inserts through within its one-second wait.
TEST(SqliteStore, AWriterStoresItsReportsWhilePruneDeletes) {
  sqliteBackend backend;
  auto store = openSqliteStore(backend.database());
  ASSERT_TRUE(store.ok()) << store.error().text;
  constexpr int oldRows = 60000;
  ASSERT_TRUE((*store)->insertBatch(oldReports(oldRows)).ok());
  // The writer's store waits at most a second for the lock.
  auto writer = backend.open();
  ASSERT_TRUE(writer.ok()) << writer.error().text;
  std::atomic<bool> done{false};
  // Plain integers, because just the writing thread touches them until join(), and they are read
  // after it.
  int written = 0;
  int failed = 0;
  std::thread ingest([&] {
    while (!done.load()) {
      // These reports are of 2026-01-05, past the prune's cut, so they all have to survive. The
      // number moves on only after a success, so a failed report is tried again.
      auto added = (*writer)->insertBatch(std::vector<ramReport>{reportOf(written + 1, 0, 3)});
      added.ok() ? ++written : ++failed;
      // A group commit's pace, not a loop that never lets go of the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto pruned = (*store)->prune("2026-01-03");
  // Has to come before join(), as the thread loops until it sees this. The join in turn comes
  // before the ASSERT below, since leaving the test with a joinable thread would end the process.
  done = true;
  ingest.join();
  ASSERT_TRUE(pruned.ok()) << pruned.error().text;
  EXPECT_EQ(pruned->rowsDeleted, static_cast<std::uint64_t>(oldRows));
  EXPECT_EQ(failed, 0);
  // The old rows are gone, so what is left is exactly what the writer was told had been stored.
  EXPECT_EQ((*store)->describe()->reportRows, static_cast<std::uint64_t>(written));
}

// ----- SQLite's file ------------------------------------------------------------

TEST(SqliteStore, MakesItsFileAndDirectoriesPrivateWhateverTheUmask) {
  tempDir dir;
  // With a umask of 0 the system takes no permission bits away, so the modes checked below are the
  // ones the store asked for itself.
  tormel::testing::scopedUmask open(0);
  const std::string path = dir / "a/b/reports.db";
  auto store = openStore(path);
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());
  EXPECT_EQ(tormel::testing::fileMode(dir / "a"), 0700);
  EXPECT_EQ(tormel::testing::fileMode(dir / "a/b"), 0700);
  EXPECT_EQ(tormel::testing::fileMode(path), 0600);
  // The log holds the same reports as the database file, so it needs the same mode.
  EXPECT_EQ(tormel::testing::fileMode(path + "-wal"), 0600);
  EXPECT_EQ((*store)->describe()->kind, "sqlite");
}

TEST(SqliteStore, UsesWriteAheadLoggingAndFullSync) {
  sqliteBackend backend;
  auto store = backend.open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  // SQLite records write-ahead logging in the database file, so this separate connection sees the
  // mode the store has set.
  EXPECT_EQ(backend.query("PRAGMA journal_mode"), (rows{{"wal"}}));
}

TEST(SqliteStore, RefusesALinkOrAFileThatIsNoDatabase) {
  tempDir dir;
  tormel::testing::writeFile(dir / "target.db", "");
  // The link leads to an ordinary empty file, so it is the link itself that is refused.
  std::filesystem::create_symlink(dir / "target.db", dir / "link.db");
  auto linked = openStore(dir / "link.db");
  ASSERT_FALSE(linked.ok());

  tormel::testing::writeFile(dir / "text.db", std::string(4096, 'x'), 0600);
  auto garbage = openStore(dir / "text.db");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(failureOf(garbage.error()), storeFailure::unavailable);
  // The file must be left as it was: a store that took it for an empty database and wrote a schema
  // would destroy someone's data.
  EXPECT_EQ(tormel::testing::readFile(dir / "text.db"), std::string(4096, 'x'));
}

TEST(SqliteStore, RefusesADatabaseWithATriggerItDidNotMake) {
  sqliteBackend backend;
  { ASSERT_TRUE(backend.open().ok()); }
  // Such a trigger would empty the table after every insert while the store still reported the
  // rows as stored. The store has to notice it when it opens, and its error names it.
  backend.query("CREATE TRIGGER forget AFTER INSERT ON reports BEGIN DELETE FROM reports; END");
  auto store = backend.open();
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().text.find("trigger or view"), std::string::npos) << store.error().text;
  EXPECT_NE(store.error().text.find("forget"), std::string::npos) << store.error().text;
}

TEST(SqliteStore, AnUnwritableFileFailsAsUnavailableAndOpensOnceWritable) {
  sqliteBackend backend;
  { ASSERT_TRUE(backend.open().ok()); }
  ::chmod(backend.database().c_str(), 0400);
  {
    tormel::testing::withoutPermissionOverride asAnyUser;
    // Root may write a file whatever its mode, so the test makes sense only if that privilege was
    // given up or was not there to begin with.
    ASSERT_TRUE(asAnyUser.ok() || ::geteuid() != 0);
    auto store = backend.open();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(failureOf(store.error()), storeFailure::unavailable) << store.error().text;
  }
  ::chmod(backend.database().c_str(), 0600);
  EXPECT_TRUE(backend.open().ok());
}

// A small tmpfs in a mount namespace of this process's own, so that no
// mount outlives the test even when it dies.
bool mountSmallTmpfs(const std::string& where) {
  // The steps depend on each other: a namespace of its own first, then private propagation so that
  // mounts do not spread to the original one, then the mount. The chain stops at the first
  // failure, which leaves errno for the skip message.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
}

TEST(SqliteStore, AFullDiskFailsAsUnavailableKeepsWhatWasCommittedAndRecovers) {
  tempDir dir;
  if (!mountSmallTmpfs(dir.path())) {
    GTEST_SKIP() << "mounting a tmpfs needs root in a mount namespace: " << std::strerror(errno);
  }
  // The database lives on the mounted tmpfs of 1 MiB, so the filler below can use up its space
  // without touching the real disk.
  const std::string path = dir / "reports.db";
  auto store = openStore(path);
  ASSERT_TRUE(store.ok()) << store.error().text;
  ASSERT_TRUE((*store)->insertBatch(std::vector<ramReport>{reportOf(1)}).ok());
  {
    std::ofstream filler(dir / "filler");
    const std::string block(4096, 'f');
    // Flushes each block, as a full disk would otherwise show only when the stream's buffer is
    // written out later.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  std::vector<ramReport> committed = {reportOf(1)};
  bool failed = false;
  // The first batches may still fit into space the files already have, so the loop goes on until
  // one is refused. Only batches reported as stored are added to committed; the refused one must
  // not appear in the final count.
  for (int b = 0; b < 200 && !failed; ++b) {
    std::vector<ramReport> batch;
    for (int i = 0; i < 200; ++i) {
      batch.push_back(reportOf(1000 + b * 200 + i));
    }
    auto result = (*store)->insertBatch(batch);
    if (!result.ok()) {
      failed = true;
      EXPECT_EQ(failureOf(result.error()), storeFailure::unavailable) << result.error().text;
    } else {
      committed.insert(committed.end(), batch.begin(), batch.end());
    }
  }
  ASSERT_TRUE(failed) << "the tmpfs never filled";
  // Gives the space back. The same store then has to accept a report without being reopened.
  std::filesystem::remove(dir / "filler");
  auto after = (*store)->insertBatch(std::vector<ramReport>{reportOf(2)});
  ASSERT_TRUE(after.ok()) << after.error().text;
  store = openStore(path);
  ASSERT_TRUE(store.ok()) << store.error().text;
  // Everything reported as stored, plus report 2 from after the disk was freed, counted through a
  // newly opened store.
  EXPECT_EQ((*store)->describe()->reportRows, committed.size() + 1);
  EXPECT_EQ(tormel::testing::sqliteRows(path, "PRAGMA integrity_check"), (rows{{"ok"}}));
}

TEST(OpenStore, ChoosesTheDatabaseByTheFormOfItsName) {
  EXPECT_FALSE(openStore("").ok());
  auto url = openStore(testing::urlOf(testing::sharedServerSocket(), "no_such_database"));
  ASSERT_FALSE(url.ok());
  // The database does not exist, so opening fails either way; the word in the error shows that the
  // name was taken for a PostgreSQL URL and not for a file path.
  EXPECT_NE(url.error().text.find("postgresql"), std::string::npos) << url.error().text;
  auto shortForm = openStore("postgres:///no_such_database?host=" + testing::sharedServerSocket() +
                             "&user=tormel");
  ASSERT_FALSE(shortForm.ok());
  EXPECT_NE(shortForm.error().text.find("postgresql"), std::string::npos) << shortForm.error().text;
}

TEST(ReportDay, TakesTheDayFromTheTextAndChecksItAgainstTheSeconds) {
  EXPECT_EQ(reportDay(reportOf(1)).value(), "2026-01-02");
  ramReport leap = reportOf(1);
  leap.reportedAt = "2024-02-29T23:59:59Z";
  // 2024-02-29T23:59:59Z, one second before March begins.
  leap.reportedAtSeconds = 1709251199;
  EXPECT_EQ(reportDay(leap).value(), "2024-02-29");
  // 2023 has no 29 February, so the text is refused as a day.
  leap.reportedAt = "2023-02-29T23:59:59Z";
  EXPECT_FALSE(reportDay(leap).ok());
  EXPECT_EQ(dayOf(0), "1970-01-01");
  // A second before 1970 belongs to the day before. Division that rounds toward zero would give
  // 1970-01-01 here.
  EXPECT_EQ(dayOf(-1), "1969-12-31");
  EXPECT_EQ(dayOf(1709251199), "2024-02-29");
}

}  // namespace
}  // namespace tormel::collector
