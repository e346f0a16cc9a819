/*
 * Runs one retention pass by hand: it opens the configured store, works out the first day to keep
 * from the system clock, prunes the store by that day and prints the result, stopping at the first
 * failure.
 */
#include "cli/prune.h"

#include <chrono>
#include <string>

#include "base/output.h"
#include "retention/maintenance.h"
#include "store/store.h"

namespace tormel::collector {

int runPrune(const pruneConfig& config) {
  auto fail = [](const std::string& reason) {
    writeTo(stderr, "ram-tormel-collector: prune: " + reason + "\n");
    return kExitFailed;
  };
  auto store = openExistingStore(config.database);
  if (!store) {
    return fail(store.error().text);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Worked out once and used for both the prune and the printout, so the day shown is the one
  // applied.
  const std::string firstKeptDay = planAt(now, config.keepDays).firstKeptDay;
  auto pruned = (*store)->prune(firstKeptDay);
  if (!pruned) {
    return fail(pruned.error().text);
  }
  // Reached just on success, so a failed run prints no result lines.
  writeTo(stdout, "kept the days from: " + firstKeptDay + "\n" +
                      "days rolled up: " + std::to_string(pruned->daysRolledUp) + "\n" +
                      "rows deleted: " + std::to_string(pruned->rowsDeleted) + "\n" +
                      "partitions dropped: " + std::to_string(pruned->partitionsDropped) + "\n");
  return kExitOk;
}

}  // namespace tormel::collector
