#pragma once

#include <string_view>

#include "base/result.h"

namespace tormel::userservice {

// Whether the systemd user service manager looks reachable: XDG_RUNTIME_DIR
// is set and not empty, and the manager's own socket, systemd/private,
// exists in it. Containers, WSL and servers without a user session have
// neither.
bool userManagerPresent();

// True when a captured systemctl failure says that it could not connect to
// the bus, which is what systemctl --user answers without a user manager.
bool saysNoBus(const Error& failure);

// Whether a /proc/PID/cgroup text puts the process in the agent's own unit,
// ram-tormel.service: the manager started it. An agent started by hand, or
// by the program itself where no manager runs, lies elsewhere (the shell's
// scope or session), even on a machine where a manager runs.
bool inAgentUnit(std::string_view cgroupText);

// Whether this process was started by the user manager as the agent's
// unit: its cgroup says so, or, where the manager keeps no cgroups of its
// own (some containers), its parent is the manager that MANAGERPID names.
bool startedByManager();

}  // namespace tormel::userservice
