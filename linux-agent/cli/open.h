#pragma once

#include "localstate/paths.h"
#include "result.h"

namespace tormel::cli {

// Prints the settings page's address from the session file, starting the
// user service first when there is no readable one, and hands it to
// xdg-open on a desktop; without a display or an opener it prints advice
// for headless machines instead. Never talks to the agent itself.
Status openSettings(const localstate::paths& where);

}  // namespace tormel::cli
