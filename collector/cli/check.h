#pragma once

#include "cli/commands.h"

namespace tormel::collector {

// Prints the database's kind, schema version and row counts on standard
// output; kExitFailed with the reason on standard error when it cannot.
int runCheck(const checkConfig& config);

}  // namespace tormel::collector
