#pragma once

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::cli {

// Switches reporting on or off. A running agent is asked to make the change
// and saves it itself; only when no agent answers and it has left no session
// file is the settings file written here, and for "on" the user service
// started. Prints the result line on success.
Status contributeCLI(bool enabled, const localstate::paths& where);

}  // namespace tormel::cli
