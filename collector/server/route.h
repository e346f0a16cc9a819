#pragma once

// Which requests reach the handler, decided from the method, the target and
// the Content-Type fields alone, before any body is looked at.

#include <string_view>
#include <vector>

namespace tormel::collector {

enum class routeVerdict {
  handler,           // the report route, or a GET (or HEAD) for the read side
  badTarget,         // 400: not a path (absolute form, "*", empty)
  notFound,          // 404
  methodNotAllowed,  // 405, with Allow: POST
  notJson,           // 415
  readOnly,          // 405, with Allow: GET, HEAD: another method on a read path
};

inline constexpr std::string_view kReportPath = "/api/ram/report";
// The read side's paths: the page, the summary as JSON and CSV, /metrics.
inline constexpr std::string_view kReadPaths[] = {"/", "/api/summary", "/api/summary.csv",
                                                  "/metrics"};

// contentTypes: every Content-Type field of the request; the report route
// takes exactly one, whose media type is application/json in any letter
// case, with or without parameters.
routeVerdict routeOf(std::string_view method, std::string_view target,
                     const std::vector<std::string_view>& contentTypes);

}  // namespace tormel::collector
