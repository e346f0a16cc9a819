/*
 * Picks the store from the form of the database string, a URL or a file path, and can insist that
 * the path exists before anything is opened.
 */
#include "store/store.h"

#include <cerrno>

#include "base/sys.h"
#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace tormel::collector {

Result<std::unique_ptr<reportStore>> openStore(const std::string& database) {
  if (isDatabaseUrl(database)) {
    return openPostgresStore(database);
  }
  if (database.empty()) {
    return unavailableError("the database path is empty");
  }
  return openSqliteStore(database);
}

Result<std::unique_ptr<reportStore>> openExistingStore(const std::string& database) {
  // A URL names no local file, so only paths are checked.
  if (!isDatabaseUrl(database)) {
    if (auto info = sys::pathStatus(database); !info) {
      return info.takeError();
    }
  }
  return openStore(database);
}

}  // namespace tormel::collector
