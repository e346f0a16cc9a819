#pragma once

// The schema as numbered migrations, one list per dialect. A database keeps
// the number of the last one applied in schema_version; opening applies the
// later ones, in order, in one transaction. Migrations are only ever
// appended: a released one never changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace tormel::collector {

struct migration {
  int version = 0;
  std::string sql;  // one or more statements
};

enum class sqlDialect { sqlite, postgresql };

const std::vector<migration>& migrationsFor(sqlDialect dialect);

// The number of the newest migration of either dialect (they move together).
int latestSchemaVersion();

// The tables `check` counts, the per-device reports first, then the fleet
// aggregates, which hold no device id.
inline constexpr std::string_view reportTable = "reports";
inline constexpr std::string_view aggregateTables[] = {
    "daily_devices", "daily_total_histogram", "daily_ratio_histogram", "daily_ratio_percentiles"};
// Then retention's own bookkeeping, which holds no device id either.
inline constexpr std::string_view retentionTables[] = {"sealed_days"};

// The little of a database connection that migrating and describing need,
// so that both stores run the same steps over their own connection.
class sqlSession {
 public:
  virtual ~sqlSession() = default;
  virtual Status execute(const std::string& sql) = 0;
  // The first column of the first row as a number; nullopt without a row.
  virtual Result<std::optional<std::int64_t>> queryNumber(const std::string& sql) = 0;
};

// How each dialect begins the migrating transaction (taking the lock that
// keeps two collectors starting at once from both migrating) and asks
// whether schema_version exists.
struct migrationSql {
  std::string begin;
  std::string versionTableExists;  // a count, 0 or 1
};

// Applies the migrations later than the database's version in one
// transaction; the version after it.
Result<int> migrate(sqlSession& session, sqlDialect dialect, const migrationSql& sql);

// The kind, schema version and row counts of a migrated database.
Result<storeDescription> describeWith(sqlSession& session, std::string kind);

}  // namespace tormel::collector
