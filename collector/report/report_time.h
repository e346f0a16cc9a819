#pragma once

// The one form of time a report carries: "2026-01-02T03:04:05Z", UTC with
// whole seconds, always 20 characters, as the agent writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tormel::collector {

inline constexpr std::size_t kReportTimeLength = 20;

// Whether text is laid out as that form: digits where digits go, the four
// separators, a capital T and Z. It may still name no real instant.
bool hasReportTimeForm(std::string_view text);

// Seconds since the epoch of a text of that form that names a real instant
// (a month's days, leap years, hour < 24, minute and second < 60), else
// nothing.
std::optional<std::int64_t> parseReportTime(std::string_view text);

// The UTC day of any instant, "2026-01-02".
std::string dayOf(std::int64_t seconds);

// The form of an instant in the years 0000 to 9999, else nothing.
std::optional<std::string> formatReportTime(std::int64_t seconds);

}  // namespace tormel::collector
