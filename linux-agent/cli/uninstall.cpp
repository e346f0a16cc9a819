#include "cli/uninstall.h"

#include <cstdio>

#include "localstate/own_files.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

constexpr const char* kFarewell =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";

}  // namespace

Status uninstall(const localstate::paths& where) {
  using userservice::unitCommand;
  if (Status ran = userservice::systemctlCaptured(unitCommand::disable); !ran) {
    return makeError(userservice::describe("disable autostart", ran.error()));
  }
  if (Status ran = userservice::systemctlCaptured(unitCommand::stop); !ran) {
    return makeError(userservice::describe("stop service", ran.error()));
  }
  localstate::removeOwnFiles(where);
  userservice::systemctlDiscarded(unitCommand::daemonReload);
  // Output failures are not failures of the uninstall; the files are gone.
  (void)std::fputs(kFarewell, stdout);
  (void)std::fflush(stdout);
  return {};
}

}  // namespace tormel::cli
