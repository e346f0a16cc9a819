#pragma once

// One report as the agent sends it: the body of POST /api/ram/report,
// {"device_id": ..., "total_bytes": ..., "available_bytes": ..., "reported_at": ...}.

#include <cstdint>
#include <string>

namespace tormel::collector {

struct ramReport {
  std::string deviceId;  // 32 lower-case hex digits
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::string reportedAt;  // "2026-01-02T03:04:05Z"
  // reportedAt as seconds since the epoch, UTC.
  std::int64_t reportedAtSeconds = 0;

  bool operator==(const ramReport&) const = default;
};

}  // namespace tormel::collector
