#pragma once

// Rollups and retention as both stores run them, over their own
// connections: the same SQL in both dialects, the aggregates computed once
// in C++ (aggregate.h) from each device's last report of the day.
//
// A day's rollup reads the day's rows outside any write transaction (a
// read does not hold the writer up), then, in a short transaction, replaces
// the day's aggregates unless the day is sealed. A seal is a rollup that
// also marks the day final; retention seals every day before it deletes
// any of its rows, so a later rollup of a half-deleted day changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/aggregate.h"
#include "store/schema.h"

namespace tormel::collector {

// The little more of a connection that rollups and retention need.
class retentionSession : public sqlSession {
 public:
  // The (total_bytes, available_bytes) of each row that sql yields.
  virtual Result<std::vector<deviceReading>> queryReadings(const std::string& sql) = 0;
  // Runs one statement; the rows it changed.
  virtual Result<std::uint64_t> executeCounting(const std::string& sql) = 0;
};

// How a dialect begins the transaction that writes a day's aggregates,
// with whatever lock orders the rollups of several collectors.
struct rollupSql {
  std::string begin;
};

enum class rollupKind { refresh, seal };

// The day's rollup; false when the day was sealed already and nothing
// changed. A day without rows keeps the aggregates it has: its rows can
// only have been removed. The day is checked first.
Result<bool> rollUpDay(retentionSession& session, const rollupSql& sql, std::string_view day,
                       rollupKind kind);

// Seals every day before firstOpenDay that has rows and is not sealed yet;
// the days sealed now.
Result<std::uint64_t> sealDaysBefore(retentionSession& session, const rollupSql& sql,
                                     std::string_view firstOpenDay);

// Deletes the rows of the days before firstKeptDay, at most batchRows in
// each statement (each its own transaction, so that the writer's commits
// come in between); the rows deleted.
Result<std::uint64_t> deleteReportsBefore(retentionSession& session, std::string_view firstKeptDay,
                                          std::size_t batchRows);

// The query that yields each device's last report (the greatest
// reported_at) of the day that begins at dayStart.
std::string lastReportsOfDaySql(std::int64_t dayStart);

}  // namespace tormel::collector
