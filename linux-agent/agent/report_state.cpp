/*
 * Keeps the settings and the one running attempt consistent under a single mutex. claim() opens an
 * attempt and finish() has to close it, or each later claim is refused. In between, change() may
 * swap the settings and fire the cancellation.
 */
#include "agent/report_state.h"

#include <utility>

#include "upload/upload.h"

namespace tormel::agent {

reportState::reportState(localstate::settings loaded) : cfg_(std::move(loaded)) {}

std::optional<reportState::claimed> reportState::claim() {
  std::lock_guard lock(mu_);
  if (running_ || !cfg_.Enabled) {
    return std::nullopt;
  }
  // The limit counts from the claim, so the memory reading uses up part of it.
  auto cancel = std::make_shared<cancellation>(cancellation::clock::now() + upload::kAttemptLimit);
  running_ = true;
  pending_ = cancel;
  lastAttempt_ = wallClock::now();
  return claimed{cfg_.DeviceID, cfg_.Endpoint, std::move(cancel), *lastAttempt_};
}

void reportState::finish(Status outcome) {
  std::lock_guard lock(mu_);
  running_ = false;
  pending_.reset();
  if (!outcome) {
    // lastSuccess_ stays, so a failure can be shown beside the last success.
    lastError_ = std::move(outcome.takeError().text);
    return;
  }
  lastError_.clear();
  lastSuccess_ = wallClock::now();
}

reportState::view reportState::viewLocked() const {
  return view{cfg_, running_, pending_ != nullptr, lastAttempt_, lastSuccess_, lastError_};
}

reportState::view reportState::snapshot() {
  std::lock_guard lock(mu_);
  return viewLocked();
}

std::optional<reportState::view> reportState::trySnapshot() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  return viewLocked();
}

bool reportState::reportingOn() {
  std::lock_guard lock(mu_);
  return cfg_.Enabled;
}

localstate::settings reportState::settings() {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<localstate::settings> reportState::change(const decision& decide) {
  std::lock_guard lock(mu_);
  // decide must not call back into this object: mu_ is held and is not recursive.
  Result<localstate::settings> next = decide(cfg_);
  if (!next) {
    return next.takeError();
  }
  localstate::settings before = std::exchange(cfg_, std::move(*next));
  if (!cfg_.Enabled && pending_) {
    pending_->fire();
  }
  return before;
}

}  // namespace tormel::agent
