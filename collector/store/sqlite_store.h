#pragma once

// The store on one machine: one SQLite file in WAL mode, every commit
// flushed (synchronous=FULL).

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "store/store.h"

namespace tormel::collector {

struct sqliteOptions {
  // How long a write waits for another connection's lock before the batch
  // fails as unavailable.
  std::chrono::milliseconds busyTimeout{5000};
};

// Opens (creating it 0600, and the directories up to it 0700, where they
// are missing) and migrates the database at path. A symbolic link in
// path's last component is refused.
Result<std::unique_ptr<reportStore>> openSqliteStore(const std::string& path,
                                                     const sqliteOptions& options = {});

}  // namespace tormel::collector
