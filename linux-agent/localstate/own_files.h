#pragma once

#include <string>

#include "localstate/paths.h"

namespace tormel::localstate {

// agent.log in the state directory: standard error of an agent that was
// started without the user service manager.
std::string agentLogFile(const paths& where);

// Removes the regular files ".ram-tormel-" and digits in dir: what a
// writer through atomicJSON leaves when it dies between creating its
// temporary file and the rename (a settings writer's holds the device
// identifier, a history rewrite's up to half the history).
void removeTemporaryFiles(const std::string& dir);

// Removes every location of paths (trust.pem among them: the user made it,
// but it means nothing without the program, and it would keep the
// configuration directory), agent.log and the history file of report
// attempts one by one (a file, or a directory only when it is empty),
// ignoring every failure. Just before each of the two directories it removes
// the program's own leftover temporary files in it (removeTemporaryFiles).
// Both uninstall paths, the command's and the agent's, call it and then ask
// the service manager to reload.
void removeOwnFiles(const paths& where);

}  // namespace tormel::localstate
