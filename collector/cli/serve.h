#pragma once

#include "cli/commands.h"

namespace tormel::collector {

// Opens the store, starts the writer and the server, and serves until
// SIGTERM or SIGINT; SIGHUP reads the certificate and key again. The exit
// status: kExitOk after an orderly stop, kExitFailed when it cannot start.
int runServe(const serveConfig& config);

}  // namespace tormel::collector
