#pragma once

// What both stores derive from a report before it reaches SQL: its day,
// checked from the text itself (the PostgreSQL store names partitions after
// it), and the byte counts in the form a signed 64-bit column keeps.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "report/report.h"
#include "report/report_time.h"

namespace tormel::collector {

// "2026-01-02" for a reportedAt of the form "2026-01-02T03:04:05Z" that
// names a real instant and agrees with reportedAtSeconds; otherwise a
// rejected error naming reported_at.
Result<std::string> reportDay(const ramReport& report);

// The first second (UTC) of a day "2026-01-02"; a rejected error naming the
// day for any other text.
Result<std::int64_t> dayStartOf(std::string_view day);

// An unsigned 64-bit count in a signed 64-bit column, bit for bit: every
// count below 2^63 reads as itself, larger ones as negative numbers.
constexpr std::int64_t asStoredInteger(std::uint64_t count) {
  return static_cast<std::int64_t>(count);
}
constexpr std::uint64_t fromStoredInteger(std::int64_t stored) {
  return static_cast<std::uint64_t>(stored);
}

}  // namespace tormel::collector
