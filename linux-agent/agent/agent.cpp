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
    : report(std::move(loaded)),
      paths(std::move(where)),
      trust(paths.trustFile),
      history(localstate::historyFileOf(paths)),
      readMemory(&meminfo::physicalRAM),
      startReport([this](trigger why) { startAttempt(why); }) {}

namespace {

// The status record from a memory reading, the report state and what the
// agent learned at start; a failed reading shows as zero.
snapshot snapshotOf(const agent& self, const reportState::view& now,
                    const Result<meminfo::memory>& memory) {
  snapshot out;
  if (memory) {
    out.TotalBytes = memory->total;
    out.AvailableBytes = memory->available;
  }
  out.Enabled = now.cfg.Enabled;
  out.StartWithLinux = now.cfg.StartWithLinux;
  out.Endpoint = now.cfg.Endpoint;
  if (now.lastAttempt) {
    out.LastAttempt = formatLocal(*now.lastAttempt);
  }
  if (now.lastSuccess) {
    out.LastSuccess = formatLocal(*now.lastSuccess);
  }
  out.LastError = now.lastError;
  out.Reporting = now.running;
  out.IntervalMinutes = kReportInterval.count();
  out.StartedBy = self.launchedBy;
  out.ServiceManager = self.serviceManager;
  return out;
}

}  // namespace

snapshot agent::state() {
  // The reading comes before the report state: /proc may be slow, and the
  // state's lock is not held for it.
  Result<meminfo::memory> memory = readMemory();
  return snapshotOf(*this, report.snapshot(), memory);
}

std::optional<snapshot> agent::tryState() {
  Result<meminfo::memory> memory = readMemory();
  std::optional<reportState::view> now = report.trySnapshot();
  if (!now) {
    return std::nullopt;
  }
  return snapshotOf(*this, *now, memory);
}

}  // namespace tormel::agent
