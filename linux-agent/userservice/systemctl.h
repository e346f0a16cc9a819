#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::userservice {

// The fixed `systemctl --user` command lines the program may run.
enum class unitCommand { enable, disable, start, stop, daemonReload };

// Runs the command with stdout and stderr collected; no time limit. A
// failure reads "<reason>: <output>": "exit status 3" or why systemctl could
// not be started, then everything it wrote to stdout and stderr, trimmed.
Status systemctlCaptured(unitCommand command);

// Runs the command with its output on /dev/null; the outcome is ignored.
void systemctlDiscarded(unitCommand command);

// "<phrase>: <reason>: <output>", the form every caller reports.
std::string describe(std::string_view phrase, const Error& what);

}  // namespace tormel::userservice
