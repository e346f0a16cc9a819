#include "cli/uninstall.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/account.h"
#include "base/output.h"
#include "cli/packaged.h"
#include "cli/running_agent.h"
#include "localstate/own_files.h"
#include "userservice/manager.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFarewell =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";
constexpr const char* kSkipped =
    "No user service manager is running: skipped disabling autostart and reloading the service "
    "manager.\n";

// The user's files go; under the package its program stays, and the
// closing line says how to remove it. Says whether it runs as packaged.
bool removeUsersFiles(const localstate::paths& where, std::string_view packagedExecutable) {
  const bool packaged = runsAsPackaged(packagedExecutable);
  localstate::removeOwnFiles(packaged ? withoutPackagedFiles(where, packagedExecutable) : where);
  return packaged;
}

void sayFarewell(bool packaged) {
  writeTo(stdout, kFarewell);
  if (packaged) {
    writeTo(stdout, kPackageRemoval);
  }
}

Status uninstallWithoutManager(const localstate::paths& where,
                               std::string_view packagedExecutable) {
  TORMEL_TRY(endRunningAgent(where));
  const bool packaged = removeUsersFiles(where, packagedExecutable);
  writeTo(stdout, kSkipped);
  sayFarewell(packaged);
  return {};
}

}  // namespace

Status uninstall(const localstate::paths& where, std::string_view packagedExecutable) {
  // It would hand the agent's token to, or judge the sockets and processes
  // of, whichever account shows the same uid.
  TORMEL_TRY(account::checkDistinct(::getuid()));
  using userservice::unitCommand;
  if (!userservice::userManagerPresent()) {
    return uninstallWithoutManager(where, packagedExecutable);
  }
  if (Status ran = userservice::systemctlCaptured(unitCommand::disable); !ran) {
    if (userservice::saysNoBus(ran.error())) {
      return uninstallWithoutManager(where, packagedExecutable);
    }
    return makeError(userservice::describe("disable autostart", ran.error()));
  }
  if (Status ran = userservice::systemctlCaptured(unitCommand::stop); !ran) {
    return makeError(userservice::describe("stop service", ran.error()));
  }
  // The manager stops only the agent it started; one started by hand would
  // keep its port and go on reporting after the files are gone.
  TORMEL_TRY(endRunningAgent(where));
  const bool packaged = removeUsersFiles(where, packagedExecutable);
  userservice::systemctlDiscarded(unitCommand::daemonReload);
  sayFarewell(packaged);
  return {};
}

}  // namespace tormel::cli
