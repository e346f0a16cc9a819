/*
 * Tries the user's service manager first and falls back to a detached copy of this program; the
 * result tells the caller which one ran, and so which log to point the user to.
 */
#include "cli/start_agent.h"

#include <string>

#include "base/sys.h"
#include "localstate/files.h"
#include "localstate/own_files.h"
#include "userservice/manager.h"
#include "userservice/process.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

// The running program's own file, not whatever PATH finds under the name.
Result<std::string> ownExecutable() {
  return sys::readLink("/proc/self/exe");
}

Status startItself(const localstate::paths& where) {
  TORMEL_TRY_ASSIGN(const std::string program, ownExecutable());
  // The log file lies in this directory, so it has to exist before the start below.
  TORMEL_TRY(localstate::makeDirectories(where.stateDir));
  TORMEL_TRY_ASSIGN(const pid_t pid,
                    userservice::startDetached(program, {"run"}, localstate::agentLogFile(where)));
  (void)pid;
  return {};
}

}  // namespace

Result<startedBy> startAgent(const localstate::paths& where) {
  if (userservice::userManagerPresent()) {
    Status ran = userservice::systemctlCaptured(userservice::unitCommand::start);
    if (ran) {
      return startedBy::serviceManager;
    }
    // Only an unreachable bus leads on to the fallback; a unit that fails to start ends here, with
    // no detached agent.
    if (!userservice::saysNoBus(ran.error())) {
      return ran.takeError();
    }
  }
  TORMEL_TRY(startItself(where));
  return startedBy::itself;
}

}  // namespace tormel::cli
