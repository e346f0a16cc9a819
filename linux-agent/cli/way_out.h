#pragma once

// What a failed command that needed the agent tells the user to do next.

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::cli {

enum class suggestOpen { no, yes };

// When no agent of the user's runs, failure gains its way out: the settings
// file's own error when that file is broken (an agent cannot start on it),
// else, when asked, "; the agent is not running: start it with ram-tormel
// open". While an agent runs, the failure is its own answer and stays as
// it is.
Error withWayOut(Error failure, const localstate::paths& where, suggestOpen suggest);

}  // namespace tormel::cli
