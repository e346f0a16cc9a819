#pragma once

// Where the collector keeps reports. One interface; SQLite (one machine)
// and PostgreSQL (past one) behind it, with the same schema and the same
// SQL wherever the two agree. Only the batch writer writes; every call
// here may block on the database.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "report/report.h"

namespace tormel::collector {

// What one committed batch did with each of its reports, in order.
enum class insertOutcome { stored, duplicate };

// What `check` prints of a database.
struct storeDescription {
  std::string kind;  // "sqlite" or "postgresql"
  int schemaVersion = 0;
  std::uint64_t reportRows = 0;
  std::uint64_t aggregateRows = 0;
};

class reportStore {
 public:
  virtual ~reportStore() = default;

  // Inserts the reports in one transaction; a (device_id, reported_at)
  // already stored, or twice in the batch, is a duplicate and stored once.
  // Nothing is stored when it fails.
  virtual Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport> reports) = 0;

  virtual Result<storeDescription> describe() = 0;
};

// --database's forms: a path (SQLite), or a postgresql:// or postgres://
// URL (PostgreSQL). Opening runs the numbered migrations that the database
// lacks, in one transaction.
Result<std::unique_ptr<reportStore>> openStore(const std::string& database);

}  // namespace tormel::collector
