#pragma once

// A test's own look into an SQLite file, beside the program's: every row
// of a query as texts (NULL as "NULL"), through a connection of its own,
// read-only unless the test writes.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tormel::testing {

inline std::vector<std::vector<std::string>> sqliteRows(const std::string& file,
                                                        const std::string& sql,
                                                        int flags = SQLITE_OPEN_READONLY) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, flags, nullptr), SQLITE_OK) << file;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  int rc = 0;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace tormel::testing
