/*
 * Opens the configured store, has it describe itself and prints the answer as "name: value" lines,
 * one for each fact or table; a failure of either step ends the run with its reason on standard
 * error.
 */
#include "cli/check.h"

#include <string>

#include "base/output.h"
#include "store/store.h"

namespace tormel::collector {
int runCheck(const checkConfig& config) {
  auto fail = [](const std::string& reason) {
    writeTo(stderr, "ram-tormel-collector: check: " + reason + "\n");
    return kExitFailed;
  };
  auto store = openExistingStore(config.database);
  if (!store) {
    return fail(store.error().text);
  }
  auto description = (*store)->describe();
  if (!description) {
    return fail(description.error().text);
  }
  // The text is built whole and written once at the end, so a failed open or describe leaves
  // standard output empty.
  std::string text = "kind: " + description->kind + "\n";
  text += "schema version: " + std::to_string(description->schemaVersion) + "\n";
  text += "reports: " + std::to_string(description->reportRows) + "\n";
  text += "aggregate rows: " + std::to_string(description->aggregateRows) + "\n";
  for (const auto& [table, rows] : description->tableRows) {
    text += "table " + table + ": " + std::to_string(rows) + "\n";
  }
  // The layout line is left out when the store gives none.
  if (!description->layout.empty()) {
    text += "layout: " + description->layout + "\n";
  }
  writeTo(stdout, text);
  return kExitOk;
}

}  // namespace tormel::collector
