#pragma once

// GET /: the fleet on one page, drawn by the collector itself as inline
// SVG: devices per day (bars), the RAM sizes of the newest day with a
// histogram to show (bars of the merged buckets), and the available share's
// 10th, 50th and 90th percentile per day (points joined by lines). No
// script at all; every plot has a title and a description, and the numbers
// are also in tables below it, so the page reads the same without
// pictures. Each bar and point carries its number (data-devices,
// data-value) beside its geometry.

#include <string>

#include "summary/fleet_view.h"

namespace tormel::collector {

// The page of a view of `days` days (the span's length, for its links).
std::string summaryPage(const fleetView& view, int days);

// The page's Content-Security-Policy: nothing may load or run, and the one
// style sheet, inline in the head, is allowed by its hash alone.
const std::string& pageSecurityPolicy();

}  // namespace tormel::collector
