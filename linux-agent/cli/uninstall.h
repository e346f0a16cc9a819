#pragma once

#include <string_view>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::cli {

// Switches autostart off, stops the user service, ends any other agent of
// the user's that still runs, then removes the program's files; on success
// prints the closing line. A failed systemctl call, or an agent that cannot
// be ended, stops it before anything is removed. When the running program is
// packagedExecutable (the Debian package's), that file is never removed and
// a second closing line names the package to remove it with.
Status uninstall(const localstate::paths& where, std::string_view packagedExecutable);

}  // namespace tormel::cli
