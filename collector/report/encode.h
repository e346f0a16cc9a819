#pragma once

// The collector's own JSON texts of a report: the canonical body, byte for
// byte what the agent sends for the same report, and the 400 answer.

#include <string>
#include <string_view>

#include "report/report.h"

namespace tormel::collector {

// {"device_id":"...","total_bytes":N,"available_bytes":N,"reported_at":"..."}:
// the agent's order, no white space, no trailing newline, numbers in plain
// decimal, strings escaped as jsonString does.
std::string encodeReport(const ramReport& report);

// {"error":"<text>"} and a newline: compact, as the agent's local API
// answers.
std::string encodeErrorBody(std::string_view text);

// text as a quoted JSON string in ASCII alone: the quote, the backslash and
// the controls escaped, <, > and & as \u003c, \u003e and \u0026 (so that no
// answer reads as markup), every other non-ASCII character as \uXXXX, and
// bytes that are not UTF-8 as U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace tormel::collector
