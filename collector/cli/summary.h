#pragma once

// `summary`: the fleet per day from the stored aggregates, as a table or as
// the JSON of GET /api/summary.

#include "cli/commands.h"

namespace tormel::collector {

int runSummary(const summaryConfig& config);

}  // namespace tormel::collector
