#pragma once

// The report cycle: the body one upload sends, the wire forms and the times
// they carry. The cycle's steps are members of the record in agent.h.

#include <cstdint>
#include <string>

#include "agent/agent.h"

namespace tormel::agent {

// The body of one upload.
struct ramReport {
  std::string DeviceID;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::string ReportedAt;
};

// Compact wire form of a report and of the snapshot.
std::string encodeReport(const ramReport& report);
std::string encodeSnapshot(const snapshot& value);

// The body an attempt at `when` sends: the report's compact wire form.
std::string reportBody(const std::string& deviceID, const meminfo::memory& memory,
                       wallClock::time_point when);

// GET /api/preview's answer: {"endpoint", "enabled", "body", "trust"},
// trust being the trust file's line ("" without the file).
std::string encodePreview(const std::string& endpoint, bool enabled, const std::string& body,
                          const std::string& trust);

// What `preview` prints: the body an attempt at `when` sends, then
// "Endpoint: URL" and "Reporting: true|false", each ended by a line feed,
// and the trust file's line when there is such a file at trustFile.
std::string previewText(const localstate::settings& cfg, const meminfo::memory& memory,
                        wallClock::time_point when, const std::string& trustFile);

// "start", "tick", "send" or "settings".
const char* triggerName(trigger why);

// "manager" or "itself", as the snapshot names who started the agent.
const char* startedByName(startedBy who);

// RFC 3339 with whole seconds: UTC with "Z", or the local zone's offset
// ("Z" where it is zero).
std::string formatUTC(wallClock::time_point when);
std::string formatLocal(wallClock::time_point when);

}  // namespace tormel::agent
