#include "store/store.h"

#include <cerrno>

#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace tormel::collector {

Result<std::unique_ptr<reportStore>> openStore(const std::string& database) {
  if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
    return openPostgresStore(database);
  }
  if (database.empty()) {
    return unavailableError("the database path is empty");
  }
  return openSqliteStore(database);
}

}  // namespace tormel::collector
