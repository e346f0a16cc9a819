#include "agent/agent.h"

#include <thread>
#include <utility>

#include "agent/upload.h"

namespace tormel::agent {

agent::agent(localstate::settings loaded, localstate::paths where)
    : cfg(std::move(loaded)),
      paths(std::move(where)),
      readMemory(&meminfo::physicalRAM),
      // The record lives until the process ends with _exit, so a detached
      // attempt can never outlive it.
      startReport([this] { std::thread([this] { reportOnce(); }).detach(); }) {}

void agent::setResult(std::optional<Error> failure, bool succeeded) {
  std::lock_guard lock(mu);
  running = false;
  pending.reset();
  if (failure) {
    lastError = std::move(failure->text);
    return;
  }
  lastError.clear();
  if (succeeded) {
    lastSuccess = wallClock::now();
  }
}

snapshot agent::state() {
  // The reading stays outside the lock: /proc may be slow, and a failure
  // simply shows as zero.
  Result<meminfo::memory> memory = readMemory();

  snapshot out;
  if (memory) {
    out.TotalBytes = memory->total;
    out.AvailableBytes = memory->available;
  }
  std::lock_guard lock(mu);
  out.Enabled = cfg.Enabled;
  out.StartWithLinux = cfg.StartWithLinux;
  out.Endpoint = cfg.Endpoint;
  if (lastAttempt) {
    out.LastAttempt = formatLocal(*lastAttempt);
  }
  if (lastSuccess) {
    out.LastSuccess = formatLocal(*lastSuccess);
  }
  out.LastError = lastError;
  out.Reporting = running;
  out.IntervalMinutes = 5;
  return out;
}

}  // namespace tormel::agent
