#include "agent/agent.h"

#include <string>
#include <utility>

#include "agent/report.h"
#include "upload/upload.h"
#include "userservice/manager.h"

namespace tormel::agent {

Status runUnitCommand(userservice::unitCommand command, commandOutput output) {
  if (output == commandOutput::discarded) {
    userservice::systemctlDiscarded(command);
    return {};
  }
  if (command == userservice::unitCommand::enable && !userservice::userManagerPresent()) {
    // What systemctl itself says without a manager, so that the answer is
    // the same either way.
    return makeError("Failed to connect to bus: no user service manager is running");
  }
  return userservice::systemctlCaptured(command);
}

agent::agent(localstate::settings loaded, localstate::paths where)
    : cfg(std::move(loaded)),
      paths(std::move(where)),
      history(localstate::historyFileOf(paths)),
      readMemory(&meminfo::physicalRAM),
      startReport([this](trigger why) { startAttempt(why); }) {}

namespace {

// The snapshot from a memory reading and the record, which the caller
// holds mu for.
snapshot snapshotOf(const agent& self, const Result<meminfo::memory>& memory) {
  snapshot out;
  if (memory) {
    out.TotalBytes = memory->total;
    out.AvailableBytes = memory->available;
  }
  out.Enabled = self.cfg.Enabled;
  out.StartWithLinux = self.cfg.StartWithLinux;
  out.Endpoint = self.cfg.Endpoint;
  if (self.lastAttempt) {
    out.LastAttempt = formatLocal(*self.lastAttempt);
  }
  if (self.lastSuccess) {
    out.LastSuccess = formatLocal(*self.lastSuccess);
  }
  out.LastError = self.lastError;
  out.Reporting = self.running;
  out.IntervalMinutes = kReportInterval.count();
  return out;
}

}  // namespace

bool agent::reportingOn() {
  std::lock_guard lock(mu);
  return cfg.Enabled;
}

localstate::settings agent::currentSettings() {
  std::lock_guard lock(mu);
  return cfg;
}

snapshot agent::state() {
  // The reading stays outside the lock: /proc may be slow, and a failure
  // simply shows as zero.
  Result<meminfo::memory> memory = readMemory();
  std::lock_guard lock(mu);
  return snapshotOf(*this, memory);
}

std::optional<snapshot> agent::tryState() {
  Result<meminfo::memory> memory = readMemory();
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  return snapshotOf(*this, memory);
}

}  // namespace tormel::agent
