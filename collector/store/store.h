#pragma once

// Where the collector keeps reports. One interface; SQLite (one machine)
// and PostgreSQL (past one) behind it, with the same schema and the same
// SQL wherever the two agree. Only the batch writer writes; every call
// here may block on the database.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "report/report.h"

namespace tormel::collector {

// What one committed batch did with each of its reports, in order.
enum class insertOutcome { stored, duplicate };

// Why a call of the store failed, for the caller to choose its answer.
//  - unavailable: the database cannot take work now (down, unreachable,
//    disk full, read-only, locked past the busy time-out, a connection
//    lost): nothing of the batch is stored, the same batch may well succeed
//    later, so the writer answers 503 with Retry-After and goes on.
//  - rejected: the database refused the data itself (a constraint): nothing
//    of the batch is stored and the same batch fails again.
// A failure the store cannot place is unavailable: a retry costs the
// client a little, a report answered as bad data is lost.
enum class storeFailure { unavailable, rejected };

// The store's errors carry their kind in Error::code: EINVAL for rejected,
// anything else (EAGAIN, or the errno behind it) for unavailable.
// Inline, so that a build without the stores (a cross build without the
// target's SQLite and libpq) still has the one rule.
inline storeFailure failureOf(const Error& error) {
  return error.code == EINVAL ? storeFailure::rejected : storeFailure::unavailable;
}
inline Error unavailableError(std::string text) {
  return makeError(std::move(text), EAGAIN);
}
inline Error rejectedError(std::string text) {
  return makeError(std::move(text), EINVAL);
}

// What `check` prints of a database.
struct storeDescription {
  std::string kind;  // "sqlite" or "postgresql"
  int schemaVersion = 0;
  std::uint64_t reportRows = 0;
  // The rows of every fleet aggregate table together.
  std::uint64_t aggregateRows = 0;
  // Every table of the schema with its row count, reports first.
  std::vector<std::pair<std::string, std::uint64_t>> tableRows;
  // PostgreSQL's partitioning of reports: "partitioned by day" (one server,
  // or a shard), or "coordinator over N shards"; empty for SQLite.
  std::string layout;
};

// One day's fleet aggregates, which hold no device id. Each device that
// reported on the day (UTC, by reported_at) counts once, by its last report
// of that day.
struct bucketCount {
  // Totals: bucket k holds [2^k GiB, 2^(k+1) GiB), k from -30 to 33.
  // Ratios of available_bytes / total_bytes: bucket i holds [5i %, 5(i+1) %),
  // i from 0 to 19, and bucket 20 the ratio 1.
  int bucket = 0;
  std::uint64_t devices = 0;

  bool operator==(const bucketCount&) const = default;
};

// Nearest-rank percentiles of the devices' ratios, from 0 to 1.
struct ratioPercentiles {
  double p10 = 0;
  double p50 = 0;
  double p90 = 0;

  bool operator==(const ratioPercentiles&) const = default;
};

struct dayAggregates {
  std::string day;  // "2027-01-04"
  std::uint64_t devices = 0;
  std::vector<bucketCount> totalBuckets;        // ascending, no empty bucket
  std::vector<bucketCount> ratioBuckets;        // ascending, no empty bucket
  std::optional<ratioPercentiles> percentiles;  // unset on a day without devices

  bool operator==(const dayAggregates&) const = default;
};

// What one run of retention did.
struct pruneResult {
  std::uint64_t daysRolledUp = 0;       // days whose aggregates were made final
  std::uint64_t rowsDeleted = 0;        // per-device rows deleted
  std::uint64_t partitionsDropped = 0;  // PostgreSQL's day partitions dropped
};

class reportStore {
 public:
  virtual ~reportStore() = default;

  // Inserts the reports in one transaction; a (device_id, reported_at)
  // already stored, or twice in the batch, is a duplicate and stored once.
  // Nothing is stored when it fails; failureOf(error) tells whether to
  // retry. A store stays usable after a failure: the next call reconnects
  // or retries as needed.
  virtual Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport> reports) = 0;

  virtual Result<storeDescription> describe() = 0;

  // Computes the day's aggregates from its per-device rows again and
  // replaces the stored ones, in one transaction. A day whose rows
  // retention has begun to delete keeps the aggregates it had: retention
  // seals a day before it deletes, and a sealed day's aggregates are never
  // replaced. A day without rows keeps whatever it has.
  virtual Status rollUp(std::string_view day) = 0;

  // Makes the aggregates of every day before firstOpenDay that has rows
  // final: rolled up a last time and sealed, so that no later rollUp
  // replaces them. The days sealed now. For the days that can no longer
  // receive a report; prune seals the days it deletes itself. Not pure, so
  // that a store of a test's own need not have it.
  virtual Result<std::uint64_t> sealDaysBefore(std::string_view firstOpenDay) {
    (void)firstOpenDay;
    return unavailableError("this store keeps no aggregates");
  }

  // Retention: every day before firstKeptDay is rolled up a last time, and
  // then its per-device rows go, in small transactions (or as whole
  // partitions), so that ingest never waits long behind it.
  virtual Result<pruneResult> prune(std::string_view firstKeptDay) = 0;

  // The stored aggregates of the days from firstDay to lastDay, both
  // included, oldest first; a day without aggregates is left out.
  virtual Result<std::vector<dayAggregates>> readAggregates(std::string_view firstDay,
                                                            std::string_view lastDay) = 0;

  // The distinct devices with a report at or after the time (seconds since
  // the epoch, by reported_at).
  virtual Result<std::uint64_t> devicesSince(std::int64_t seconds) = 0;
};

// A store is used by one thread at a time: the writer, retention and the
// read side each open their own.

// Whether --database names a PostgreSQL server (a postgresql:// or
// postgres:// URL) rather than an SQLite file.
inline bool isDatabaseUrl(std::string_view database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

// --database's forms: a path (SQLite), or a postgresql:// or postgres://
// URL (PostgreSQL). Opening runs the numbered migrations that the database
// lacks, in one transaction.
Result<std::unique_ptr<reportStore>> openStore(const std::string& database);

// openStore for the commands that only look at or tidy a database: opening
// an SQLite path makes the file, so a mistyped path is an error here that
// names it, not a new empty database.
Result<std::unique_ptr<reportStore>> openExistingStore(const std::string& database);

}  // namespace tormel::collector
