#include "agent/report.h"

#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "localstate/json_text.h"
#include "upload/upload.h"

namespace tormel::agent {

using upload::kAttemptLimit;
using upload::postReport;

namespace {

using localstate::json;

// Whole seconds, rounded towards the past as a clock reading would be.
std::time_t wholeSeconds(wallClock::time_point when) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
}

std::string dateAndTime(const std::tm& parts) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

Status attempt(const std::string& deviceID, const std::string& endpoint, cancellation& cancel,
               const std::function<Result<meminfo::memory>()>& readMemory) {
  TORMEL_TRY_ASSIGN(const meminfo::memory memory, readMemory());
  ramReport report;
  report.DeviceID = deviceID;
  report.TotalBytes = memory.total;
  report.AvailableBytes = memory.available;
  report.ReportedAt = formatUTC(wallClock::now());

  TORMEL_TRY_ASSIGN(const int status, postReport(endpoint, encodeReport(report), cancel));
  if (status < 200 || status > 299) {
    return makeError(fmt::format("server returned HTTP {}", status));
  }
  return {};
}

}  // namespace

std::string formatUTC(wallClock::time_point when) {
  std::time_t seconds = wholeSeconds(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return dateAndTime(parts) + "Z";
}

std::string formatLocal(wallClock::time_point when) {
  std::time_t seconds = wholeSeconds(when);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::string text = dateAndTime(parts);
  long offset = parts.tm_gmtoff;
  if (offset == 0) {
    return text + "Z";
  }
  char sign = offset < 0 ? '-' : '+';
  long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

std::string encodeReport(const ramReport& report) {
  json value = json::object();
  value["device_id"] = report.DeviceID;
  value["total_bytes"] = report.TotalBytes;
  value["available_bytes"] = report.AvailableBytes;
  value["reported_at"] = report.ReportedAt;
  return localstate::encodeJSON(value, localstate::JsonLayout::compact);
}

std::string encodeSnapshot(const snapshot& value) {
  json out = json::object();
  out["enabled"] = value.Enabled;
  out["start_with_linux"] = value.StartWithLinux;
  out["endpoint"] = value.Endpoint;
  out["total_bytes"] = value.TotalBytes;
  out["available_bytes"] = value.AvailableBytes;
  out["last_attempt"] = value.LastAttempt;
  out["last_success"] = value.LastSuccess;
  out["last_error"] = value.LastError;
  out["reporting"] = value.Reporting;
  out["interval_minutes"] = value.IntervalMinutes;
  return localstate::encodeJSON(out, localstate::JsonLayout::compact);
}

std::optional<agent::attemptClaim> agent::claimAttempt() {
  // The check and the claim happen in one holding, so of several
  // simultaneous triggers exactly one proceeds.
  std::lock_guard lock(mu);
  if (running || !cfg.Enabled) {
    return std::nullopt;
  }
  auto cancel = std::make_shared<cancellation>(cancellation::clock::now() + kAttemptLimit);
  running = true;
  pending = cancel;
  lastAttempt = wallClock::now();
  return attemptClaim{cfg.DeviceID, cfg.Endpoint, std::move(cancel)};
}

void agent::runAttempt(const attemptClaim& claim) {
  Status outcome = attempt(claim.deviceID, claim.endpoint, *claim.cancel, readMemory);
  if (outcome) {
    setResult({}, true);
  } else {
    setResult(std::move(outcome), false);
  }
  claim.cancel->fire();
}

void agent::reportOnce() {
  if (auto claim = claimAttempt()) {
    runAttempt(*claim);
  }
}

}  // namespace tormel::agent
