#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/http_types.h"
#include "localstate/paths.h"
#include "localstate/settings.h"
#include "meminfo/meminfo.h"
#include "result.h"

namespace tormel::agent {

class cancellation;  // agent/upload.h
class localServer;   // agent/server.h

using wallClock = std::chrono::system_clock;

// The status record served by GET /api/state, members in wire order.
struct snapshot {
  bool Enabled = false;
  bool StartWithLinux = false;
  std::string Endpoint;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::string LastAttempt;
  std::string LastSuccess;
  std::string LastError;
  bool Reporting = false;
  std::int64_t IntervalMinutes = 5;
};

// The body of one upload.
struct ramReport {
  std::string DeviceID;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::string ReportedAt;
};

// The running service's record. `mu` guards cfg and the report state;
// paths, token, server and listener are set before other threads start.
class agent {
 public:
  agent(localstate::settings loaded, localstate::paths where);
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // One report attempt, or nothing when one is running or reporting is off.
  void reportOnce();
  // Ends an attempt: records the failure, or success when succeeded is set.
  void setResult(std::optional<Error> failure, bool succeeded);
  snapshot state();

  // Answers one request of the local API.
  void handler(httpResponse& response, const httpRequest& request);
  bool authorized(const httpRequest& request) const;

  // The long-running service; returns after an orderly shutdown.
  Status run();

  std::mutex mu;
  localstate::settings cfg;
  const localstate::paths paths;
  std::string token;
  std::shared_ptr<localServer> server;
  int listener = -1;

  bool running = false;
  std::shared_ptr<cancellation> pending;
  std::optional<wallClock::time_point> lastAttempt;
  std::optional<wallClock::time_point> lastSuccess;
  std::string lastError;

  // Seams for tests: where memory figures come from, and how a report
  // attempt is started on a thread of its own.
  std::function<Result<meminfo::memory>()> readMemory;
  std::function<void()> startReport;
};

// Compact wire form of a report and of the snapshot.
std::string encodeReport(const ramReport& report);
std::string encodeSnapshot(const snapshot& value);

// RFC 3339 with whole seconds: UTC with "Z", or the local zone's offset
// ("Z" where it is zero).
std::string formatUTC(wallClock::time_point when);
std::string formatLocal(wallClock::time_point when);

}  // namespace tormel::agent
