#pragma once

// Retention while the collector serves: one thread with a store of its
// own, so that no rollup or delete runs on an I/O thread or the writer's.
// Each pass refreshes the rollups of today, yesterday and the day before
// (those still open), seals every day before them, and, at the first pass
// and then about once an hour, prunes the days before today - keepDays.
// A failure is logged once when passes begin to fail and once when they
// work again; a line never names a device or an address.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace tormel::collector {

// Rollups of the current day are at most this old.
inline constexpr auto kRefreshPeriod = std::chrono::minutes(4);
inline constexpr std::int64_t kPrunePeriodSeconds = 3600;
// A report's reported_at is within 24 h of its collector's clock; beyond
// that, the margin covers other collectors' clocks and a report waiting in
// a writer.
inline constexpr std::int64_t kSealMarginSeconds = 3600;

// What a pass does at an instant.
struct maintenancePlan {
  std::vector<std::string> refreshDays;  // newest first
  std::string firstOpenDay;              // every day before it is sealed
  std::string firstKeptDay;              // prune's cut: today - keepDays, or
                                         // firstOpenDay when that is earlier

  bool operator==(const maintenancePlan&) const = default;
};
maintenancePlan planAt(std::int64_t nowSeconds, int keepDays);

struct maintenanceOptions {
  int keepDays = 20;
  std::chrono::milliseconds refreshPeriod = kRefreshPeriod;
  // Seconds since the epoch; the system clock when unset.
  std::function<std::int64_t()> clock;
  // One line of the log; logLine when unset.
  std::function<void(const std::string&)> log;
};

class maintenance {
 public:
  using storeOpener = std::function<Result<std::unique_ptr<reportStore>>()>;

  // open is called on the maintenance thread, again after it fails.
  maintenance(storeOpener open, maintenanceOptions options);
  ~maintenance();
  maintenance(const maintenance&) = delete;
  maintenance& operator=(const maintenance&) = delete;

  // One pass on the caller's thread (the thread's own, or a test's).
  void runPass();

  // A thread that runs a pass at once and then each refresh period, until
  // stop (which waits for the pass under way).
  void start();
  void stop();

  // Passes finished, for tests.
  std::uint64_t passes() const;

 private:
  // The first failure of the pass, as the log names it; nullopt when all
  // went well.
  std::optional<std::string> pass(std::int64_t now);
  void noteOutcome(const std::optional<std::string>& failure);

  storeOpener open_;
  maintenanceOptions options_;
  std::unique_ptr<reportStore> store_;
  std::optional<std::int64_t> lastPrune_;
  bool failing_ = false;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t passes_ = 0;
  std::thread thread_;
};

}  // namespace tormel::collector
