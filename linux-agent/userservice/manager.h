#pragma once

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

}  // namespace tormel::userservice
