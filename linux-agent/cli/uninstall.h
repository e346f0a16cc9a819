#pragma once

#include "localstate/paths.h"
#include "result.h"

namespace tormel::cli {

// Switches autostart off, stops the user service, then removes the program's
// files; on success prints the closing line. A failed systemctl call stops it
// before anything is removed.
Status uninstall(const localstate::paths& where);

// Removes the nine locations one by one (a file, or a directory only when it
// is empty), ignoring every failure, then asks the service manager to reload.
// Just before each of the two directories it removes the program's own
// leftover temporary files in it (regular files ".ram-tormel-" and digits).
// Shared with the agent's own uninstall request.
void removeOwnFiles(const localstate::paths& where);

}  // namespace tormel::cli
