#pragma once

#include "cli/commands.h"

namespace tormel::collector {

// Applies retention now, keeping the days from today - keepDays (UTC, by
// the system clock), as serve's hourly prune does, and prints what it did;
// kExitFailed with the reason on standard error when it cannot.
int runPrune(const pruneConfig& config);

}  // namespace tormel::collector
