/*
 * Prints the stored aggregates of a span of days to standard output, as JSON or a table; a store
 * that can't be opened or read gives one line on standard error and kExitFailed instead.
 */
#include "cli/summary.h"

#include <ctime>
#include <string>

#include "base/output.h"
#include "store/store.h"
#include "summary/fleet_view.h"
#include "summary/formats.h"

namespace tormel::collector {

int runSummary(const summaryConfig& config) {
  auto fail = [](const std::string& reason) {
    writeTo(stderr, "ram-tormel-collector: summary: " + reason + "\n");
    return kExitFailed;
  };
  auto store = openExistingStore(config.database);
  if (!store) {
    return fail(store.error().text);
  }
  // The clock is read once, so the query and the view share one span.
  const daySpan span = spanEndingAt(static_cast<std::int64_t>(std::time(nullptr)), config.days);
  auto stored = (*store)->readAggregates(span.firstDay, span.lastDay);
  if (!stored) {
    return fail(stored.error().text);
  }
  const fleetView view = viewOf(span, *stored);
  writeTo(stdout, config.json ? summaryJson(view) : summaryTable(view));
  return kExitOk;
}

}  // namespace tormel::collector
