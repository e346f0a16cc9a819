#pragma once

// Where the collector keeps reports. One interface; SQLite (one machine)
// and PostgreSQL (past one) behind it, with the same schema and the same
// SQL wherever the two agree. Only the batch writer writes; every call
// here may block on the database.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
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
};

// --database's forms: a path (SQLite), or a postgresql:// or postgres://
// URL (PostgreSQL). Opening runs the numbered migrations that the database
// lacks, in one transaction.
Result<std::unique_ptr<reportStore>> openStore(const std::string& database);

}  // namespace tormel::collector
