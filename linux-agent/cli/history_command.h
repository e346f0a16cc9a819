#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/history.h"
#include "localstate/paths.h"

namespace tormel::cli {

enum class historyForm { lines, json };

// The lines form of a history without records, so that a person sees that
// the command worked; the JSON form of one is empty, as a pipe wants.
inline constexpr std::string_view kNoReports = "No reports yet.\n";

// One line of `history`: the start in local time, the trigger, the endpoint
// and "ok" or the error, each made safe for a terminal.
std::string historyLine(const localstate::historyRecord& record);

// The records of the history file, oldest first, read from the file itself
// with no agent: as lines, or each record as stored but in ASCII alone
// (every other character a \u escape). No file is a history without records.
Result<std::string> historyText(const localstate::paths& where, historyForm form);

}  // namespace tormel::cli
