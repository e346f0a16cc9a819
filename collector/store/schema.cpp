#include "store/schema.h"

#include <fmt/format.h>

namespace tormel::collector {
namespace {

// The version table and the fleet aggregates: the same SQL in both dialects
// (TEXT, BIGINT and DOUBLE PRECISION mean the same to both). Days are
// "2026-01-02" (UTC). No aggregate table has a device id.
constexpr std::string_view sharedTablesV1 = R"sql(
CREATE TABLE schema_version (version BIGINT NOT NULL);
INSERT INTO schema_version (version) VALUES (0);

-- Distinct devices that reported on a day.
CREATE TABLE daily_devices (
  day TEXT NOT NULL PRIMARY KEY,
  devices BIGINT NOT NULL CHECK (devices >= 0)
);

-- Devices by total_bytes on a day: bucket k holds totals in
-- [2^k GiB, 2^(k+1) GiB), k from -30 (1 byte) to 33 (up to 2^64 - 1 bytes).
CREATE TABLE daily_total_histogram (
  day TEXT NOT NULL,
  bucket BIGINT NOT NULL CHECK (bucket BETWEEN -30 AND 33),
  devices BIGINT NOT NULL CHECK (devices >= 0),
  PRIMARY KEY (day, bucket)
);

-- Devices by available_bytes / total_bytes on a day in 5 % steps: bucket i
-- holds ratios in [i * 5 %, (i + 1) * 5 %), bucket 20 the ratio 1.
CREATE TABLE daily_ratio_histogram (
  day TEXT NOT NULL,
  bucket BIGINT NOT NULL CHECK (bucket BETWEEN 0 AND 20),
  devices BIGINT NOT NULL CHECK (devices >= 0),
  PRIMARY KEY (day, bucket)
);

-- The 10th, 50th and 90th percentile of that ratio over a day's devices.
CREATE TABLE daily_ratio_percentiles (
  day TEXT NOT NULL PRIMARY KEY,
  p10 DOUBLE PRECISION NOT NULL CHECK (p10 BETWEEN 0 AND 1),
  p50 DOUBLE PRECISION NOT NULL CHECK (p50 BETWEEN 0 AND 1),
  p90 DOUBLE PRECISION NOT NULL CHECK (p90 BETWEEN 0 AND 1)
);
)sql";

// SQLite keeps the byte counts as INTEGER holding the unsigned value's 64
// bits (two's complement): below 2^63 a count reads as itself, so queries
// on real machines need no conversion, and 2^64 - 1 still comes back exact.
// The checks compare them as unsigned numbers.
constexpr std::string_view sqliteReportsV1 = R"sql(
CREATE TABLE reports (
  device_id TEXT NOT NULL
    CHECK (length(device_id) = 32 AND device_id NOT GLOB '*[^0-9a-f]*'),
  reported_at TEXT NOT NULL CHECK (reported_at GLOB
    '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z'),
  reported_at_s INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL CHECK (total_bytes <> 0),
  available_bytes INTEGER NOT NULL CHECK (
    (available_bytes >= 0 AND total_bytes < 0) OR
    ((available_bytes < 0) = (total_bytes < 0) AND available_bytes <= total_bytes)),
  received_day TEXT NOT NULL,
  PRIMARY KEY (device_id, reported_at)
) STRICT, WITHOUT ROWID;
CREATE INDEX reports_by_time ON reports (reported_at_s);
)sql";

// PostgreSQL keeps the byte counts as numeric(20), exact up to 2^64 - 1,
// and the reports in one partition per day of reported_at (the text's
// first ten characters sort as the days do under the "C" collation), so
// that retention drops whole partitions. The partitions are made ahead by
// the store.
constexpr std::string_view postgresReportsV1 = R"sql(
CREATE TABLE reports (
  device_id TEXT COLLATE "C" NOT NULL CHECK (device_id ~ '^[0-9a-f]{32}$'),
  reported_at TEXT COLLATE "C" NOT NULL
    CHECK (reported_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'),
  reported_at_s BIGINT NOT NULL,
  total_bytes NUMERIC(20) NOT NULL CHECK (total_bytes > 0 AND total_bytes <= 18446744073709551615),
  available_bytes NUMERIC(20) NOT NULL CHECK (available_bytes >= 0 AND available_bytes <= total_bytes),
  received_day TEXT NOT NULL,
  PRIMARY KEY (device_id, reported_at)
) PARTITION BY RANGE (reported_at);
CREATE INDEX reports_by_time ON reports (reported_at_s);
)sql";

// Days whose aggregates are final, the same in both dialects: a day is
// sealed once no report can reach it any more, or when retention is about
// to delete its rows; a rollup never replaces a sealed day's aggregates.
constexpr std::string_view sharedTablesV2 = R"sql(
CREATE TABLE sealed_days (
  day TEXT NOT NULL PRIMARY KEY
);
)sql";

std::vector<migration> build(std::string_view reportsV1) {
  std::vector<migration> list;
  list.push_back({1, std::string(sharedTablesV1) + std::string(reportsV1)});
  list.push_back({2, std::string(sharedTablesV2)});
  return list;
}

}  // namespace

const std::vector<migration>& migrationsFor(sqlDialect dialect) {
  static const std::vector<migration> sqlite = build(sqliteReportsV1);
  static const std::vector<migration> postgresql = build(postgresReportsV1);
  return dialect == sqlDialect::sqlite ? sqlite : postgresql;
}

int latestSchemaVersion() {
  return migrationsFor(sqlDialect::sqlite).back().version;
}

Result<int> migrate(sqlSession& session, sqlDialect dialect, const migrationSql& sql) {
  TORMEL_TRY(session.execute(sql.begin));
  const auto rollBackWith = [&session](Error error) {
    (void)session.execute("ROLLBACK");
    return error;
  };
  auto exists = session.queryNumber(sql.versionTableExists);
  if (!exists.ok()) {
    return rollBackWith(exists.takeError());
  }
  std::int64_t version = 0;
  if (exists->value_or(0) > 0) {
    auto stored = session.queryNumber("SELECT version FROM schema_version");
    if (!stored.ok()) {
      return rollBackWith(stored.takeError());
    }
    if (!stored->has_value()) {
      return rollBackWith(unavailableError("schema_version holds no row"));
    }
    version = **stored;
  }
  const auto& migrations = migrationsFor(dialect);
  if (version > migrations.back().version || version < 0) {
    return rollBackWith(unavailableError(fmt::format(
        "the database has schema version {}, and this collector knows versions up to {}", version,
        migrations.back().version)));
  }
  for (const auto& step : migrations) {
    if (step.version <= version) {
      continue;
    }
    if (auto applied = session.execute(step.sql); !applied.ok()) {
      return rollBackWith(
          makeError(fmt::format("schema migration {}: {}", step.version, applied.error().text),
                    applied.error().code));
    }
    version = step.version;
  }
  if (auto kept = session.execute(fmt::format("UPDATE schema_version SET version = {}", version));
      !kept.ok()) {
    return rollBackWith(kept.takeError());
  }
  TORMEL_TRY(session.execute("COMMIT"));
  return static_cast<int>(version);
}

Result<storeDescription> describeWith(sqlSession& session, std::string kind) {
  storeDescription description;
  description.kind = std::move(kind);
  TORMEL_TRY_ASSIGN(auto version, session.queryNumber("SELECT version FROM schema_version"));
  description.schemaVersion = static_cast<int>(version.value_or(0));
  const auto count = [&session](std::string_view table) -> Result<std::uint64_t> {
    TORMEL_TRY_ASSIGN(auto rows,
                      session.queryNumber(fmt::format("SELECT count(*) FROM {}", table)));
    return static_cast<std::uint64_t>(rows.value_or(0));
  };
  TORMEL_TRY_ASSIGN(description.reportRows, count(reportTable));
  description.tableRows.emplace_back(std::string(reportTable), description.reportRows);
  for (const auto table : aggregateTables) {
    TORMEL_TRY_ASSIGN(auto rows, count(table));
    description.aggregateRows += rows;
    description.tableRows.emplace_back(std::string(table), rows);
  }
  for (const auto table : retentionTables) {
    TORMEL_TRY_ASSIGN(auto rows, count(table));
    description.tableRows.emplace_back(std::string(table), rows);
  }
  return description;
}

}  // namespace tormel::collector
