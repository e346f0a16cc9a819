#include "store/rollup.h"

#include <fmt/format.h>

#include "store/report_fields.h"

namespace tormel::collector {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kFirstSecondOfYearZero = -62167219200;  // 0000-01-01T00:00:00Z

// Days are text this code made (dayOf) or checked (dayStartOf), digits and
// dashes only, so they go into the SQL as literals.
std::string aggregatesSql(const dayAggregates& day) {
  std::string sql = fmt::format(
      "DELETE FROM daily_devices WHERE day = '{0}'; "
      "DELETE FROM daily_total_histogram WHERE day = '{0}'; "
      "DELETE FROM daily_ratio_histogram WHERE day = '{0}'; "
      "DELETE FROM daily_ratio_percentiles WHERE day = '{0}'; "
      "INSERT INTO daily_devices (day, devices) VALUES ('{0}', {1}); ",
      day.day, day.devices);
  const auto buckets = [&sql, &day](std::string_view table, const std::vector<bucketCount>& list) {
    if (list.empty()) {
      return;
    }
    fmt::format_to(std::back_inserter(sql), "INSERT INTO {} (day, bucket, devices) VALUES ", table);
    for (std::size_t i = 0; i < list.size(); ++i) {
      fmt::format_to(std::back_inserter(sql), "{}('{}', {}, {})", i == 0 ? "" : ", ", day.day,
                     list[i].bucket, list[i].devices);
    }
    sql += "; ";
  };
  buckets("daily_total_histogram", day.totalBuckets);
  buckets("daily_ratio_histogram", day.ratioBuckets);
  if (day.percentiles) {
    // {} writes the shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(sql),
                   "INSERT INTO daily_ratio_percentiles (day, p10, p50, p90) "
                   "VALUES ('{}', {}, {}, {}); ",
                   day.day, day.percentiles->p10, day.percentiles->p50, day.percentiles->p90);
  }
  return sql;
}

Result<bool> rollUpDayAt(retentionSession& session, const rollupSql& sql, std::int64_t dayStart,
                         rollupKind kind) {
  const std::string day = dayOf(dayStart);
  const std::string isSealed =
      fmt::format("SELECT count(*) FROM sealed_days WHERE day = '{}'", day);
  // First without a lock, so that a sealed day costs no reading of its rows.
  TORMEL_TRY_ASSIGN(auto sealedBefore, session.queryNumber(isSealed));
  if (sealedBefore.value_or(0) > 0) {
    return false;
  }
  TORMEL_TRY_ASSIGN(auto readings, session.queryReadings(lastReportsOfDaySql(dayStart)));
  TORMEL_TRY(session.execute(sql.begin));
  const auto rollBackWith = [&session](Error error) {
    (void)session.execute("ROLLBACK");
    return error;
  };
  // Again under the lock: another process may have sealed it meanwhile.
  auto sealed = session.queryNumber(isSealed);
  if (!sealed) {
    return rollBackWith(sealed.takeError());
  }
  if (sealed->value_or(0) > 0) {
    TORMEL_TRY(session.execute("COMMIT"));
    return false;
  }
  std::string writes;
  if (const dayAggregates aggregates = aggregateDay(day, readings); aggregates.devices > 0) {
    writes = aggregatesSql(aggregates);
  }
  if (kind == rollupKind::seal) {
    writes += fmt::format("INSERT INTO sealed_days (day) VALUES ('{}'); ", day);
  }
  if (!writes.empty()) {
    if (auto written = session.execute(writes); !written) {
      return rollBackWith(written.takeError());
    }
  }
  if (auto committed = session.execute("COMMIT"); !committed) {
    return rollBackWith(committed.takeError());
  }
  return true;
}

}  // namespace

std::string lastReportsOfDaySql(std::int64_t dayStart) {
  // Both the text and the seconds bound the day: PostgreSQL's partitions
  // are by the text, SQLite's index by the seconds.
  return fmt::format(
      "SELECT total_bytes, available_bytes FROM ("
      "SELECT total_bytes, available_bytes, "
      "row_number() OVER (PARTITION BY device_id ORDER BY reported_at DESC) AS newest "
      "FROM reports WHERE reported_at >= '{}' AND reported_at < '{}' "
      "AND reported_at_s >= {} AND reported_at_s < {}) AS day_reports WHERE newest = 1",
      dayOf(dayStart), dayOf(dayStart + kSecondsPerDay), dayStart, dayStart + kSecondsPerDay);
}

Result<bool> rollUpDay(retentionSession& session, const rollupSql& sql, std::string_view day,
                       rollupKind kind) {
  TORMEL_TRY_ASSIGN(const std::int64_t start, dayStartOf(day));
  return rollUpDayAt(session, sql, start, kind);
}

Result<std::uint64_t> sealDaysBefore(retentionSession& session, const rollupSql& sql,
                                     std::string_view firstOpenDay) {
  TORMEL_TRY_ASSIGN(const std::int64_t cut, dayStartOf(firstOpenDay));
  std::uint64_t sealed = 0;
  // From one day with rows to the next through the index on the seconds,
  // so that a row of a far year costs one step, not one per day between.
  // Seconds before the year 0 are no report's (the delete still takes them).
  std::int64_t from = kFirstSecondOfYearZero;
  for (;;) {
    TORMEL_TRY_ASSIGN(
        auto next,
        session.queryNumber(fmt::format(
            "SELECT reported_at_s FROM reports WHERE reported_at_s >= {} AND reported_at_s < {} "
            "ORDER BY reported_at_s LIMIT 1",
            from, cut)));
    if (!next) {
      return sealed;
    }
    const std::int64_t dayStart =
        *next - (((*next % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay);
    TORMEL_TRY_ASSIGN(const bool changed, rollUpDayAt(session, sql, dayStart, rollupKind::seal));
    sealed += changed ? 1 : 0;
    from = dayStart + kSecondsPerDay;
  }
}

Result<std::uint64_t> deleteReportsBefore(retentionSession& session, std::string_view firstKeptDay,
                                          std::size_t batchRows) {
  TORMEL_TRY_ASSIGN(const std::int64_t cut, dayStartOf(firstKeptDay));
  // The key of at most batchRows old rows, found through the index on the
  // seconds; the outer bounds let PostgreSQL skip the partitions kept.
  const std::string sql = fmt::format(
      "DELETE FROM reports WHERE reported_at < '{0}' AND reported_at_s < {1} AND "
      "(device_id, reported_at) IN (SELECT device_id, reported_at FROM reports "
      "WHERE reported_at < '{0}' AND reported_at_s < {1} LIMIT {2})",
      firstKeptDay, cut, batchRows);
  std::uint64_t deleted = 0;
  for (;;) {
    TORMEL_TRY_ASSIGN(const std::uint64_t rows, session.executeCounting(sql));
    deleted += rows;
    if (rows < batchRows) {
      return deleted;
    }
  }
}

}  // namespace tormel::collector
