#pragma once

// The settings and the state of the report cycle, behind one lock that only
// this class takes: several triggers, the status page and a settings change
// meet here from different threads.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "localstate/settings.h"

namespace tormel::upload {
class cancellation;  // upload/upload.h
}

namespace tormel::agent {

using upload::cancellation;
using wallClock = std::chrono::system_clock;

class reportState {
 public:
  // What a claimed attempt takes with it.
  struct claimed {
    std::string deviceID;
    std::string endpoint;
    std::shared_ptr<cancellation> cancel;
    wallClock::time_point at;
  };

  // Everything at one instant, read in one holding of the lock.
  struct view {
    localstate::settings cfg;
    bool running = false;
    // Whether the running attempt's cancellation is still held: a settings
    // change fires it, the attempt's end lets it go.
    bool pending = false;
    std::optional<wallClock::time_point> lastAttempt;
    std::optional<wallClock::time_point> lastSuccess;
    std::string lastError;
  };

  // Given the settings as they stand, the settings that replace them, or an
  // error that leaves everything as it was.
  using decision = std::function<Result<localstate::settings>(const localstate::settings& current)>;

  explicit reportState(localstate::settings loaded);
  reportState(const reportState&) = delete;
  reportState& operator=(const reportState&) = delete;

  // Marks an attempt as running; nothing when one is running or reporting
  // is off. The check and the mark are one holding, so of several
  // simultaneous triggers exactly one proceeds.
  std::optional<claimed> claim();
  // Ends the running attempt: records its failure, or its success.
  void finish(Status outcome);

  view snapshot();
  // The snapshot when the lock is free at this instant, else nothing.
  std::optional<view> trySnapshot();
  bool reportingOn();
  localstate::settings settings();

  // One settings change as one transaction: `decide` runs under the lock,
  // so that whatever it does to make the change take effect (autostart,
  // the file) is never interleaved with another change. Settings with
  // reporting off cancel the running attempt, whose handle stays for the
  // attempt itself to let go. Gives the settings that stood before, or the
  // decision's error.
  Result<localstate::settings> change(const decision& decide);

 private:
  std::mutex mu_;
  localstate::settings cfg_;
  bool running_ = false;
  std::shared_ptr<cancellation> pending_;
  std::optional<wallClock::time_point> lastAttempt_;
  std::optional<wallClock::time_point> lastSuccess_;
  std::string lastError_;

  view viewLocked() const;
};

}  // namespace tormel::agent
