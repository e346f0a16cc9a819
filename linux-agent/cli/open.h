#pragma once

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::cli {

// Prints the settings page's address from the session file, starting the
// user service first when there is no readable one or no listener of this
// user's behind it, and on a desktop hands xdg-open the address with a
// one-time ticket from the agent in place of the token; without a display
// or an opener it prints advice for headless machines instead, and when the
// agent gives no ticket (after a second try) a note that the page could not
// be handed to the browser safely.
Status openSettings(const localstate::paths& where);

}  // namespace tormel::cli
