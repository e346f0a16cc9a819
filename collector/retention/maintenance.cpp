/*
 * Drives a report store's pruning, sealing and rollups from a clock. planAt turns an instant into
 * the days to work on, pass carries the plan out, and runPass logs changes of outcome and counts
 * the pass, either for a direct caller or for the thread made by start. mu_ guards only stopping_
 * and passes_; the store, the last prune and the failure flag have no lock, so passes must not
 * overlap.
 */
#include "retention/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log_time.h"
#include "base/text.h"
#include "store/report_fields.h"

namespace tormel::collector {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kRecentDays = 3;  // today, yesterday, the day before

// The second remainder makes this round down before the epoch too: -1 gives -86400, not 0.
std::int64_t dayStart(std::int64_t seconds) {
  return seconds - (((seconds % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay);
}

std::int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first line of a store's error, short: what failed, not the server's
// detail lines, which could quote a row.
std::string reasonOf(const Error& error) {
  const std::string_view text = error.text;
  return text::clipped(text.substr(0, text.find('\n')), 200);
}

}  // namespace

maintenancePlan planAt(std::int64_t nowSeconds, int keepDays) {
  maintenancePlan plan;
  const std::int64_t today = dayStart(nowSeconds);
  // At 00:30 on the 5th, 25 hours back is 23:30 on the 3rd, so the 3rd is still open; from 01:00
  // the first open day is the 4th.
  const std::int64_t firstOpen = dayStart(nowSeconds - kSecondsPerDay - kSealMarginSeconds);
  plan.firstOpenDay = dayOf(firstOpen);
  for (std::size_t back = 0; back < kRecentDays; ++back) {
    const std::int64_t day = today - static_cast<std::int64_t>(back) * kSecondsPerDay;
    if (day >= firstOpen) {
      plan.refreshDays.push_back(dayOf(day));
    }
  }
  // Never a day still open: with --keep-days 1, yesterday's day before
  // goes an hour past midnight, once no report can reach it.
  plan.firstKeptDay =
      dayOf(std::min(today - static_cast<std::int64_t>(keepDays) * kSecondsPerDay, firstOpen));
  return plan;
}

maintenance::maintenance(storeOpener open, maintenanceOptions options)
    : open_(std::move(open)), options_(std::move(options)) {
  if (!options_.clock) {
    options_.clock = systemSeconds;
  }
  if (!options_.log) {
    options_.log = [](const std::string& line) { logLine(line); };
  }
}

maintenance::~maintenance() {
  stop();
}

void maintenance::start() {
  thread_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // The lock is released for the pass, so stop and passes do not wait on store work to take
      // it.
      lock.unlock();
      runPass();
      lock.lock();
      // Counted from the last deadline, not from the end of the pass, so the time a pass takes
      // does not stretch the period.
      next += options_.refreshPeriod;
      wake_.wait_until(lock, next, [this] { return stopping_; });
    }
  });
}

void maintenance::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the thread cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::uint64_t maintenance::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void maintenance::runPass() {
  noteOutcome(pass(options_.clock()));
  std::lock_guard lock(mu_);
  ++passes_;
}

std::optional<std::string> maintenance::pass(std::int64_t now) {
  // A failed open leaves store_ empty, so the next pass tries again; once opened, the store is
  // kept.
  if (!store_) {
    auto opened = open_();
    if (!opened) {
      return "opening the database: " + reasonOf(opened.error());
    }
    store_ = std::move(opened).value();
  }
  const maintenancePlan plan = planAt(now, options_.keepDays);
  std::optional<std::string> failure;
  // Keeps the first failure only; the later steps still run.
  const auto note = [&failure](std::string what, const Error& error) {
    if (!failure) {
      failure = what + ": " + reasonOf(error);
    }
  };
  // Prune first at the start: it seals what it deletes, and a pass after
  // a long stop has the oldest days to finish.
  const bool pruneDue =
      !lastPrune_ || now - *lastPrune_ >= kPrunePeriodSeconds || now < *lastPrune_;
  if (pruneDue) {
    if (auto pruned = store_->prune(plan.firstKeptDay); !pruned) {
      note("pruning", pruned.error());
    } else {
      // Set only on success, so a failed prune is due again at the next pass instead of an hour
      // later.
      lastPrune_ = now;
      if (pruned->daysRolledUp + pruned->rowsDeleted + pruned->partitionsDropped > 0) {
        options_.log(fmt::format(
            "retention: kept the days from {}: {} days rolled up a last time, {} rows deleted, "
            "{} partitions dropped",
            plan.firstKeptDay, pruned->daysRolledUp, pruned->rowsDeleted,
            pruned->partitionsDropped));
      }
    }
  }
  if (auto sealed = store_->sealDaysBefore(plan.firstOpenDay); !sealed) {
    note("sealing the days before " + plan.firstOpenDay, sealed.error());
  }
  for (const auto& day : plan.refreshDays) {
    if (auto rolled = store_->rollUp(day); !rolled) {
      note("rolling up " + day, rolled.error());
    }
  }
  return failure;
}

void maintenance::noteOutcome(const std::optional<std::string>& failure) {
  // Only a change of state is logged, so a different failure during a failing spell adds no line.
  if (failure && !failing_) {
    options_.log("retention: " + *failure + "; retrying every pass");
  } else if (!failure && failing_) {
    options_.log("retention: working again");
  }
  failing_ = failure.has_value();
}

}  // namespace tormel::collector
