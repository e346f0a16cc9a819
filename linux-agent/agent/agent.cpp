#include "agent/agent.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/report.h"
#include "upload/upload.h"

namespace tormel::agent {

agent::agent(localstate::settings loaded, localstate::paths where)
    : cfg(std::move(loaded)),
      paths(std::move(where)),
      history(localstate::historyFileOf(paths)),
      readMemory(&meminfo::physicalRAM),
      startReport([this](trigger why) { startAttempt(why); }) {}

void agent::startAttempt(trigger why) {
  // Claimed before the thread starts, so that triggers while an attempt
  // runs cost no thread at all, and so that an answer given after this
  // call finds the attempt under way or already over.
  auto claim = claimAttempt(why);
  if (!claim) {
    return;
  }
  std::shared_ptr<cancellation> cancel = claim->cancel;
  try {
    // The record lives until the process ends with _exit, so a detached
    // attempt can never outlive it. A copy goes to the thread: the claim is
    // still recorded here when no thread can be made.
    std::thread([this, claimed = *claim] { runAttempt(claimed); }).detach();
  } catch (const std::system_error& failure) {
    std::string text = std::string("cannot start the report attempt: ") + failure.what();
    setResult(makeError(text));
    recordAttempt(*claim, "", 0, text, std::chrono::steady_clock::now());
    cancel->fire();
  }
}

void agent::setResult(Status outcome) {
  std::lock_guard lock(mu);
  running = false;
  pending.reset();
  if (!outcome) {
    lastError = std::move(outcome.takeError().text);
    return;
  }
  lastError.clear();
  lastSuccess = wallClock::now();
}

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
