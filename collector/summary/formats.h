#pragma once

// The fleet view as text: the JSON of GET /api/summary and of
// `summary --json`, the CSV of GET /api/summary.csv (a header row, then one
// row per day), and the table that `summary` prints.

#include <string>

#include "summary/fleet_view.h"

namespace tormel::collector {

std::string summaryJson(const fleetView& view);
std::string summaryCsv(const fleetView& view);
std::string summaryTable(const fleetView& view);

// A ratio from 0 to 1 as a percentage with one decimal, "35.0 %".
std::string percentText(double ratio);

}  // namespace tormel::collector
