#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tormel::userservice {

// The fixed `systemctl --user` command lines the program may run.
enum class unitCommand { enable, disable, start, stop, daemonReload };

// Why a captured call failed: "exit status 3" or why systemctl could not be
// started, and everything it wrote to stdout and stderr, trimmed.
struct failure {
  std::string reason;
  std::string output;
};

// Runs the command with stdout and stderr collected; no time limit.
std::optional<failure> systemctlCaptured(unitCommand command);

// Runs the command with its output on /dev/null; the outcome is ignored.
void systemctlDiscarded(unitCommand command);

// "<phrase>: <reason>: <output>", the form every caller reports.
std::string describe(std::string_view phrase, const failure& what);

}  // namespace tormel::userservice
