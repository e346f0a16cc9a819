#include "store/postgres_store.h"

#include <libpq-fe.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "store/read_queries.h"
#include "store/report_fields.h"
#include "store/rollup.h"
#include "store/schema.h"

namespace tormel::collector {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Rows of one INSERT: 6,000 parameters, well below libpq's 65,535.
constexpr std::size_t rowsPerStatement = 1000;

// How often a batch is sent when a concurrent one makes it fail as a
// serialization failure or a deadlock.
constexpr int conflictAttempts = 4;

// Type oids of the parameters: text, bigint, numeric.
constexpr Oid textOid = 25;
constexpr Oid bigintOid = 20;
constexpr Oid numericOid = 1700;

// Held while partitions are made, so that two collectors making the same
// day's partition at once do not collide in the catalog.
constexpr std::string_view partitionLock = "SELECT pg_advisory_xact_lock(20291, 2)";
// Held while migrating, for the same reason.
constexpr std::string_view migrationLock = "SELECT pg_advisory_xact_lock(20291, 1)";

// Held while a day's aggregates are written, so that two collectors'
// rollups and seals of one day come one after the other.
constexpr std::string_view rollupLock = "SELECT pg_advisory_xact_lock(20291, 3)";

// Rows of one retention DELETE where whole partitions cannot go (a
// coordinator's table, hash-partitioned by device): each its own short
// transaction beside the writer's.
constexpr std::size_t kDeleteBatchRows = 5000;

// Settings of every session: each commit waits for its flush whatever the
// server's default, and no statement or lock waits without end.
constexpr std::string_view sessionSetup =
    "SET synchronous_commit = on; SET statement_timeout = '30s'; SET lock_timeout = '10s'; "
    "SET idle_in_transaction_session_timeout = '60s'";

struct resultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using resultPtr = std::unique_ptr<PGresult, resultDeleter>;

std::int64_t dayStart(std::int64_t seconds) {
  return seconds - ((seconds % secondsPerDay) + secondsPerDay) % secondsPerDay;
}

std::string withoutDashes(std::string day) {
  std::erase(day, '-');
  return day;
}

std::string trimmedMessage(const char* message) {
  std::string_view text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text.empty() ? "no message" : text);
}

class postgresStore final : public reportStore, private retentionSession, private rowSource {
 public:
  postgresStore() = default;
  postgresStore(const postgresStore&) = delete;
  postgresStore& operator=(const postgresStore&) = delete;
  ~postgresStore() override { PQfinish(conn_); }

  Status open(const std::string& url) {
    // Later keywords win, so the URL's own settings override these.
    const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"10", "ram-tormel-collector", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr) {
      return unavailableError("postgresql: connect: out of memory");
    }
    // Notices ("relation already exists, skipping") are not the log's.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) {
      return unavailableError("postgresql: connect: " + trimmedMessage(PQerrorMessage(conn_)));
    }
    TORMEL_TRY(execute(std::string(sessionSetup)));
    TORMEL_TRY(
        migrate(*this, sqlDialect::postgresql,
                {"BEGIN; " + std::string(migrationLock),
                 "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() "
                 "AND tablename = 'schema_version'"}));
    TORMEL_TRY(readLayout());
    const std::int64_t today = dayStart(nowSeconds());
    for (std::int64_t day = today - secondsPerDay; day <= today + 2 * secondsPerDay;
         day += secondsPerDay) {
      TORMEL_TRY(ensurePartition(day));
    }
    return {};
  }

  Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport> reports) override {
    std::lock_guard lock(mu_);
    const bool wasConnected = PQstatus(conn_) == CONNECTION_OK;
    auto outcomes = insertOnce(reports);
    // A session that the server ended while the store was idle (a restart,
    // a terminated backend) shows only now, on the batch's first statement:
    // one more try on a new connection, so that the first batch after the
    // database returns is stored rather than refused. A repeat is stored
    // once, so a batch whose commit reached the server before the
    // connection went comes back as its own duplicates.
    if (!outcomes.ok() && wasConnected && PQstatus(conn_) != CONNECTION_OK) {
      outcomes = insertOnce(reports);
    }
    return outcomes;
  }

 private:
  // The batch in one transaction, on the connection as it stands (made
  // again first when it is known to be lost).
  Result<std::vector<insertOutcome>> insertOnce(std::span<const ramReport> reports) {
    if (reports.empty()) {
      return std::vector<insertOutcome>{};
    }
    for (const auto& report : reports) {
      TORMEL_TRY(reportDay(report));
    }
    TORMEL_TRY(connected());
    const std::int64_t now = nowSeconds();
    // Tomorrow's partition a day ahead, so that a long-running collector
    // seldom makes one under the reports of its day.
    TORMEL_TRY(ensurePartition(dayStart(now) + secondsPerDay));
    for (const auto& report : reports) {
      TORMEL_TRY(ensurePartition(dayStart(report.reportedAtSeconds)));
    }
    const std::string receivedDay = dayOf(now);
    // The rows go in the order of their keys, whatever the batch's: two
    // collectors storing the same reports then wait for each other's rows
    // in one order and never in a circle. On a coordinator such a circle
    // would span two shards, a deadlock that no one server can see.
    // Stable, so that the first of equal keys stays the one stored.
    std::vector<std::size_t> order(reports.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&reports](std::size_t a, std::size_t b) {
      return std::tie(reports[a].deviceId, reports[a].reportedAt) <
             std::tie(reports[b].deviceId, reports[b].reportedAt);
    });
    std::vector<ramReport> ordered;
    ordered.reserve(reports.size());
    for (const std::size_t i : order) {
      ordered.push_back(reports[i]);
    }
    // A coordinator's shards run each batch under REPEATABLE READ (as
    // postgres_fdw runs its remote transactions), where a row that another
    // collector committed meanwhile fails the batch as a serialization
    // failure rather than meeting ON CONFLICT: sent again, the batch sees
    // that row, and its report is the duplicate it is.
    for (int attempt = 1;; ++attempt) {
      auto inOrder = insertOrdered(ordered, receivedDay);
      if (inOrder.ok()) {
        std::vector<insertOutcome> outcomes(reports.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
          outcomes[order[k]] = (*inOrder)[k];
        }
        return outcomes;
      }
      if (attempt == conflictAttempts || !lastFailureWasConflict_) {
        return inOrder.takeError();
      }
    }
  }

 public:
  // Retention and rollups.
  Status rollUp(std::string_view day) override {
    std::lock_guard lock(mu_);
    TORMEL_TRY(connected());
    TORMEL_TRY(rollUpDay(*this, rollupSqlOf(), day, rollupKind::refresh));
    return {};
  }

  Result<std::uint64_t> sealDaysBefore(std::string_view firstOpenDay) override {
    std::lock_guard lock(mu_);
    TORMEL_TRY(connected());
    return collector::sealDaysBefore(*this, rollupSqlOf(), firstOpenDay);
  }

  // Day partitions wholly before the cut are detached and dropped; what
  // is left before it (rows in a partition that spans the cut, or a table
  // partitioned otherwise) goes in batches.
  Result<pruneResult> prune(std::string_view firstKeptDay) override {
    std::lock_guard lock(mu_);
    TORMEL_TRY(connected());
    pruneResult result;
    TORMEL_TRY_ASSIGN(result.daysRolledUp,
                      collector::sealDaysBefore(*this, rollupSqlOf(), firstKeptDay));
    TORMEL_TRY_ASSIGN(auto byRange,
                      queryNumber("SELECT count(*) FROM pg_catalog.pg_partitioned_table "
                                  "WHERE partrelid = to_regclass('reports') AND partstrat = 'r'"));
    if (byRange.value_or(0) > 0) {
      TORMEL_TRY(dropPartitionsBefore(firstKeptDay, result));
    }
    TORMEL_TRY_ASSIGN(auto deleted, deleteReportsBefore(*this, firstKeptDay, kDeleteBatchRows));
    result.rowsDeleted += deleted;
    return result;
  }

  // The read side.
  Result<std::vector<dayAggregates>> readAggregates(std::string_view firstDay,
                                                    std::string_view lastDay) override {
    std::lock_guard lock(mu_);
    TORMEL_TRY(connected());
    return readAggregatesWith(*this, firstDay, lastDay);
  }
  Result<std::uint64_t> devicesSince(std::int64_t seconds) override {
    std::lock_guard lock(mu_);
    TORMEL_TRY(connected());
    return devicesSinceWith(*this, seconds);
  }

  Result<storeDescription> describe() override {
    std::lock_guard lock(mu_);
    TORMEL_TRY(connected());
    TORMEL_TRY_ASSIGN(auto description, describeWith(*this, "postgresql"));
    if (makesDayPartitions_) {
      description.layout = "partitioned by day";
    } else {
      TORMEL_TRY_ASSIGN(
          auto shards,
          queryNumber("SELECT count(*) FROM pg_catalog.pg_inherits i "
                      "JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid "
                      "WHERE i.inhparent = to_regclass('reports') AND c.relkind = 'f'"));
      description.layout = fmt::format("coordinator over {} shards", shards.value_or(0));
    }
    return description;
  }

 private:
  static std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The reports in one transaction: one statement where they fit, else
  // statements of at most rowsPerStatement rows between BEGIN and COMMIT.
  Result<std::vector<insertOutcome>> insertOrdered(std::span<const ramReport> reports,
                                                   const std::string& receivedDay) {
    lastFailureWasConflict_ = false;
    std::vector<insertOutcome> outcomes;
    outcomes.reserve(reports.size());
    if (reports.size() <= rowsPerStatement) {
      // One statement is one transaction: the rows are in the database,
      // all of them or none, when the answer comes.
      TORMEL_TRY(insertRows(reports, receivedDay, outcomes));
      return outcomes;
    }
    TORMEL_TRY(execute("BEGIN"));
    for (std::size_t first = 0; first < reports.size(); first += rowsPerStatement) {
      if (auto done =
              insertRows(reports.subspan(first, std::min(rowsPerStatement, reports.size() - first)),
                         receivedDay, outcomes);
          !done.ok()) {
        rollBack();
        return done.takeError();
      }
    }
    if (auto committed = execute("COMMIT"); !committed.ok()) {
      rollBack();
      return committed.takeError();
    }
    return outcomes;
  }

  static rollupSql rollupSqlOf() { return {"BEGIN; " + std::string(rollupLock)}; }

  // The upper bound of a day partition's range, "2026-01-03" of "FOR
  // VALUES FROM ('2026-01-02') TO ('2026-01-03')"; nullopt for any other
  // bound (MINVALUE, MAXVALUE, a quote inside, a default partition).
  static std::optional<std::string> upperBoundOf(std::string_view bound) {
    constexpr std::string_view from = "FOR VALUES FROM ('";
    constexpr std::string_view to = "') TO ('";
    constexpr std::string_view end = "')";
    if (!bound.starts_with(from) || !bound.ends_with(end)) {
      return std::nullopt;
    }
    bound.remove_prefix(from.size());
    bound.remove_suffix(end.size());
    const auto middle = bound.find(to);
    if (middle == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view lower = bound.substr(0, middle);
    const std::string_view upper = bound.substr(middle + to.size());
    if (lower.find('\'') != std::string_view::npos || upper.find('\'') != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(upper);
  }

  Status dropPartitionsBefore(std::string_view firstKeptDay, pruneResult& result) {
    // Plain tables only: a foreign partition is a shard's, whose own
    // collector prunes it; a partitioned one is no day of this store's.
    TORMEL_TRY_ASSIGN(
        auto partitions,
        queryTexts("SELECT c.oid::regclass::text, pg_catalog.pg_get_expr(c.relpartbound, c.oid) "
                   "FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid "
                   "WHERE i.inhparent = to_regclass('reports') AND c.relkind = 'r' ORDER BY 1"));
    for (const auto& partition : partitions) {
      const auto upper = upperBoundOf(partition[1]);
      // Under the "C" collation the texts sort as their bytes do.
      if (!upper || *upper > firstKeptDay) {
        continue;
      }
      // Counted before it goes; its day is sealed and takes no report.
      TORMEL_TRY_ASSIGN(auto rows, queryNumber("SELECT count(*) FROM " + partition[0]));
      // The detach locks reports itself, and the writer's inserts queue
      // behind its wait: a short one, and the next prune tries again.
      TORMEL_TRY(execute(fmt::format(
          "BEGIN; SET LOCAL lock_timeout = '2s'; {}; ALTER TABLE reports DETACH PARTITION {}; "
          "DROP TABLE {}; COMMIT",
          partitionLock, partition[0], partition[0])));
      result.rowsDeleted += static_cast<std::uint64_t>(rows.value_or(0));
      ++result.partitionsDropped;
      // A dropped day is made again should a report of it still come.
      partitions_.clear();
    }
    return {};
  }

  // Every row of a query as texts (NULL as "").
  Result<std::vector<std::vector<std::string>>> queryTexts(const std::string& sql) {
    resultPtr result(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return failure(result.get(), "query");
    }
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      auto& texts = rows.emplace_back();
      for (int column = 0; column < PQnfields(result.get()); ++column) {
        texts.emplace_back(PQgetvalue(result.get(), row, column));
      }
    }
    return rows;
  }

  Result<std::vector<deviceReading>> queryReadings(const std::string& sql) override {
    resultPtr result(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQnfields(result.get()) != 2) {
      return failure(result.get(), "query");
    }
    const auto count = [](std::string_view text, std::uint64_t& value) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
    };
    std::vector<deviceReading> readings;
    readings.reserve(static_cast<std::size_t>(PQntuples(result.get())));
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      deviceReading reading;
      if (!count(PQgetvalue(result.get(), row, 0), reading.totalBytes) ||
          !count(PQgetvalue(result.get(), row, 1), reading.availableBytes)) {
        return unavailableError("postgresql: query: a byte count is not a whole number");
      }
      readings.push_back(reading);
    }
    return readings;
  }

  Result<std::uint64_t> executeCounting(const std::string& sql) override {
    resultPtr result(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return failure(result.get(), "exec");
    }
    const std::string_view text = PQcmdTuples(result.get());
    std::uint64_t rows = 0;
    std::from_chars(text.data(), text.data() + text.size(), rows);
    return rows;
  }

  // One multi-row INSERT ... ON CONFLICT DO NOTHING; its RETURNING names
  // the rows it stored, every other report of rows is a duplicate.
  Status insertRows(std::span<const ramReport> rows, const std::string& receivedDay,
                    std::vector<insertOutcome>& outcomes) {
    constexpr std::size_t columns = 6;
    std::string sql =
        "INSERT INTO reports (device_id, reported_at, reported_at_s, total_bytes, available_bytes, "
        "received_day) VALUES ";
    std::vector<std::string> numbers;  // the texts of the numeric parameters
    numbers.reserve(rows.size() * 3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t first = i * columns + 1;
      fmt::format_to(std::back_inserter(sql), "{}(${},${},${},${},${},${})", i == 0 ? "" : ",",
                     first, first + 1, first + 2, first + 3, first + 4, first + 5);
      numbers.push_back(fmt::format("{}", rows[i].reportedAtSeconds));
      numbers.push_back(fmt::format("{}", rows[i].totalBytes));
      numbers.push_back(fmt::format("{}", rows[i].availableBytes));
    }
    sql += " ON CONFLICT DO NOTHING RETURNING device_id, reported_at";
    std::vector<const char*> values;
    std::vector<Oid> types;
    values.reserve(rows.size() * columns);
    types.reserve(rows.size() * columns);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      values.insert(values.end(),
                    {rows[i].deviceId.c_str(), rows[i].reportedAt.c_str(), numbers[i * 3].c_str(),
                     numbers[i * 3 + 1].c_str(), numbers[i * 3 + 2].c_str(), receivedDay.c_str()});
      types.insert(types.end(), {textOid, textOid, bigintOid, numericOid, numericOid, textOid});
    }
    resultPtr result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), types.data(),
                                  values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return failure(result.get(), "insert");
    }
    const auto keyOf = [](std::string_view deviceId, std::string_view reportedAt) {
      return fmt::format("{}\n{}", deviceId, reportedAt);
    };
    std::unordered_set<std::string> stored;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      stored.insert(keyOf(PQgetvalue(result.get(), row, 0), PQgetvalue(result.get(), row, 1)));
    }
    for (const auto& report : rows) {
      // The first of equal keys is the one stored.
      outcomes.push_back(stored.erase(keyOf(report.deviceId, report.reportedAt)) == 1
                             ? insertOutcome::stored
                             : insertOutcome::duplicate);
    }
    return {};
  }

  void rollBack() {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      resultPtr(PQexec(conn_, "ROLLBACK"));
    }
  }

  // A lost connection is made again before the next call; while the server
  // stays away, every call fails as unavailable.
  Status connected() {
    if (PQstatus(conn_) == CONNECTION_OK) {
      return {};
    }
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      return unavailableError("postgresql: connect: " + trimmedMessage(PQerrorMessage(conn_)));
    }
    return execute(std::string(sessionSetup));
  }

  // How reports is partitioned here. By day (the migrations' own layout,
  // also each shard's): this store makes the day partitions. By hash of
  // device_id (a coordinator, whose partitions are the shards' tables):
  // there is nothing to make here, the shards' own maintenance makes theirs.
  Status readLayout() {
    TORMEL_TRY_ASSIGN(auto strategy,
                      queryNumber("SELECT ascii(partstrat) FROM pg_catalog.pg_partitioned_table "
                                  "WHERE partrelid = to_regclass('reports')"));
    makesDayPartitions_ = strategy == std::optional<std::int64_t>('r');
    TORMEL_TRY_ASSIGN(auto defaultPartition,
                      queryNumber("SELECT count(*) FROM pg_catalog.pg_partitioned_table "
                                  "WHERE partrelid = to_regclass('reports') AND partdefid <> 0"));
    hasDefaultPartition_ = defaultPartition.value_or(0) > 0;
    return {};
  }

  // The partition of the day that begins at start, made once per process
  // (and by whichever collector comes first).
  Status ensurePartition(std::int64_t start) {
    if (!makesDayPartitions_ || partitions_.contains(start)) {
      return {};
    }
    const std::string day = dayOf(start);
    const std::string next = dayOf(start + secondsPerDay);
    const std::string table = "reports_" + withoutDashes(day);
    if (hasDefaultPartition_) {
      TORMEL_TRY(partitionOutOfDefault(table, day, next));
    } else {
      TORMEL_TRY(execute(fmt::format(
          "BEGIN; {}; CREATE TABLE IF NOT EXISTS {} PARTITION OF reports FOR VALUES FROM ('{}') "
          "TO ('{}'); COMMIT",
          partitionLock, table, day, next)));
    }
    partitions_.insert(start);
    return {};
  }

  // Where a default partition catches the rows of days without a partition
  // of their own (a shard whose maintenance did not run in time), a new
  // day's partition would be refused while the default holds rows of that
  // day: they move into the new partition, in the transaction that attaches
  // it, so that retention can drop the day whole.
  Status partitionOutOfDefault(const std::string& table, const std::string& day,
                               const std::string& next) {
    TORMEL_TRY(execute(fmt::format("BEGIN; {}", partitionLock)));
    auto exists =
        queryNumber(fmt::format("SELECT count(*) FROM pg_catalog.pg_inherits "
                                "WHERE inhrelid = to_regclass('{}')",
                                table));
    if (!exists.ok()) {
      rollBack();
      return exists.takeError();
    }
    if (exists->value_or(0) == 0) {
      auto moved = execute(fmt::format(
          "DO $move$ DECLARE fallback regclass; BEGIN "
          "SELECT partdefid::regclass INTO fallback FROM pg_catalog.pg_partitioned_table "
          "WHERE partrelid = to_regclass('reports'); "
          "CREATE TABLE {0} (LIKE reports INCLUDING DEFAULTS INCLUDING CONSTRAINTS); "
          "EXECUTE format('INSERT INTO {0} SELECT * FROM %s "
          "WHERE reported_at >= %L AND reported_at < %L', fallback, '{1}', '{2}'); "
          "EXECUTE format('DELETE FROM %s WHERE reported_at >= %L AND reported_at < %L', "
          "fallback, '{1}', '{2}'); "
          "ALTER TABLE reports ATTACH PARTITION {0} FOR VALUES FROM ('{1}') TO ('{2}'); "
          "END $move$",
          table, day, next));
      if (!moved.ok()) {
        rollBack();
        return moved;
      }
    }
    if (auto committed = execute("COMMIT"); !committed.ok()) {
      rollBack();
      return committed;
    }
    return {};
  }

  Error failure(const PGresult* result, std::string_view what) {
    std::string text = fmt::format(
        "postgresql: {}: {}", what,
        trimmedMessage(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_)));
    if (PQstatus(conn_) != CONNECTION_OK || result == nullptr) {
      return unavailableError(std::move(text));
    }
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
      rollBack();
    }
    const std::string_view state = PQresultErrorField(result, PG_DIAG_SQLSTATE) != nullptr
                                       ? PQresultErrorField(result, PG_DIAG_SQLSTATE)
                                       : "";
    const std::string_view primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) != nullptr
                                         ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                         : "";
    // Serialization failures and deadlocks: the same batch is likely to
    // pass when sent again at once.
    lastFailureWasConflict_ = state == "40001" || state == "40P01";
    if (primary.starts_with("no partition of relation")) {
      // Someone dropped a partition this process made: make them again.
      partitions_.clear();
      return unavailableError(std::move(text));
    }
    // Class 22 (data exception) and 23 (integrity constraint violation) are
    // the data's; the rest (connection, resources, shutdown, locks, time-outs)
    // are the server's state.
    if (state.starts_with("22") || state.starts_with("23")) {
      return rejectedError(std::move(text));
    }
    return unavailableError(std::move(text));
  }

  Status execute(const std::string& sql) override {
    resultPtr result(PQexec(conn_, sql.c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return failure(result.get(), "exec");
    }
    return {};
  }

  Result<std::vector<std::vector<std::string>>> queryRows(
      const std::string& sql, const std::vector<std::string>& parameters) override {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) {
      values.push_back(parameter.c_str());
    }
    resultPtr result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return failure(result.get(), "query");
    }
    std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(PQntuples(result.get())));
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      for (int column = 0; column < PQnfields(result.get()); ++column) {
        rows[static_cast<std::size_t>(row)].emplace_back(PQgetvalue(result.get(), row, column));
      }
    }
    return rows;
  }

  Result<std::optional<std::int64_t>> queryNumber(const std::string& sql) override {
    resultPtr result(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return failure(result.get(), "query");
    }
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
      return std::optional<std::int64_t>{};
    }
    const std::string_view text = PQgetvalue(result.get(), 0, 0);
    std::int64_t number = 0;
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        ec != std::errc{} || end != text.data() + text.size()) {
      return unavailableError(
          fmt::format("postgresql: query: not a number: {}", text::clipped(text)));
    }
    return std::optional<std::int64_t>(number);
  }

  PGconn* conn_ = nullptr;
  bool makesDayPartitions_ = true;
  bool hasDefaultPartition_ = false;
  bool lastFailureWasConflict_ = false;
  std::set<std::int64_t> partitions_;
  std::mutex mu_;
};

}  // namespace

Result<std::unique_ptr<reportStore>> openPostgresStore(const std::string& url) {
  auto store = std::make_unique<postgresStore>();
  TORMEL_TRY(store->open(url));
  return std::unique_ptr<reportStore>(std::move(store));
}

}  // namespace tormel::collector
