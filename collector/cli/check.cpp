#include "cli/check.h"

#include <string>

#include "base/output.h"
#include "base/sys.h"
#include "store/store.h"

namespace tormel::collector {
namespace {

bool isUrl(const std::string& database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

}  // namespace

int runCheck(const checkConfig& config) {
  auto fail = [](const std::string& reason) {
    writeTo(stderr, "ram-tormel-collector: check: " + reason + "\n");
    return kExitFailed;
  };
  // Opening a SQLite path makes the file; a check of a mistyped path must
  // say so instead of leaving an empty database there.
  if (!isUrl(config.database)) {
    if (auto info = sys::pathStatus(config.database); !info) {
      return fail(info.error().text);
    }
  }
  auto store = openStore(config.database);
  if (!store) {
    return fail(store.error().text);
  }
  auto description = (*store)->describe();
  if (!description) {
    return fail(description.error().text);
  }
  std::string text = "kind: " + description->kind + "\n";
  text += "schema version: " + std::to_string(description->schemaVersion) + "\n";
  text += "reports: " + std::to_string(description->reportRows) + "\n";
  text += "aggregate rows: " + std::to_string(description->aggregateRows) + "\n";
  for (const auto& [table, rows] : description->tableRows) {
    text += "table " + table + ": " + std::to_string(rows) + "\n";
  }
  if (!description->layout.empty()) {
    text += "layout: " + description->layout + "\n";
  }
  writeTo(stdout, text);
  return kExitOk;
}

}  // namespace tormel::collector
