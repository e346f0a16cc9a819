#include "store/store.h"

#include <cerrno>

#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace tormel::collector {

storeFailure failureOf(const Error& error) {
  return error.code == EINVAL ? storeFailure::rejected : storeFailure::unavailable;
}

Error unavailableError(std::string text) {
  return makeError(std::move(text), EAGAIN);
}

Error rejectedError(std::string text) {
  return makeError(std::move(text), EINVAL);
}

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
