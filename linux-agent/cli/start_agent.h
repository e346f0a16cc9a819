#pragma once

#include <string>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::cli {

enum class startedBy { serviceManager, itself };

// Starts the agent: through `systemctl --user start`, or, where no user
// service manager is reachable (no XDG_RUNTIME_DIR, no systemd/private in
// it, or systemctl saying it cannot connect to the bus), as `run` of this
// very executable, detached in a session of its own with its standard
// error appended to localstate::agentLogFile. A failure of systemctl comes back as
// systemctl reports it; a failure to start the agent itself names why.
Result<startedBy> startAgent(const localstate::paths& where);

}  // namespace tormel::cli
