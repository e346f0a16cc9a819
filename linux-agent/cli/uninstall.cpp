#include "cli/uninstall.h"

#include <cstdio>
#include <string>

#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

constexpr const char* kFarewell =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";

}  // namespace

Status uninstall(const localstate::paths& where) {
  using userservice::unitCommand;
  if (auto failed = userservice::systemctlCaptured(unitCommand::disable)) {
    return makeError(userservice::describe("disable autostart", *failed));
  }
  if (auto failed = userservice::systemctlCaptured(unitCommand::stop)) {
    return makeError(userservice::describe("stop service", *failed));
  }
  removeOwnFiles(where);
  // Output failures are not failures of the uninstall; the files are gone.
  (void)std::fputs(kFarewell, stdout);
  (void)std::fflush(stdout);
  return {};
}

void removeOwnFiles(const localstate::paths& where) {
  // Files before the directories that hold them, so that each directory is
  // empty by the time its turn comes unless something foreign is left in it.
  const std::string* const order[] = {
      &where.sessionFile, &where.lockFile, &where.configFile, &where.unitFile, &where.exeFile,
      &where.desktopFile, &where.iconFile, &where.configDir,  &where.stateDir,
  };
  for (const std::string* path : order) {
    // remove(3): unlink a file, rmdir a directory (only when empty).
    (void)std::remove(path->c_str());
  }
  userservice::systemctlDiscarded(userservice::unitCommand::daemonReload);
}

}  // namespace tormel::cli
