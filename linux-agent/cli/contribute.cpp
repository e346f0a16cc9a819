#include "cli/contribute.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/local_client.h"
#include "localstate/json_text.h"
#include "localstate/settings.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

void writeLine(const std::string& line) {
  // Output failures are not failures of the change, which has been made.
  (void)std::fputs(line.c_str(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace

Status contributeCLI(bool enabled, const localstate::paths& where) {
  TORMEL_TRY_ASSIGN(localstate::settings next, localstate::loadSettings(where));
  next.Enabled = enabled;

  localstate::json update;
  update["enabled"] = next.Enabled;
  update["start_with_linux"] = next.StartWithLinux;
  update["endpoint"] = next.Endpoint;
  auto posted = postLocal("/api/settings", update, where);
  if (posted) {
    writeLine(fmt::format("RAM reporting enabled: {} (saved to the running agent)\n", enabled));
    return {};
  }

  // A session file means an agent should be there: changing the file under
  // it would be overwritten by its next save, so the user has to act.
  struct stat st;
  if (::stat(where.sessionFile.c_str(), &st) == 0) {
    return makeError(
        fmt::format("cannot reach active agent: {}; try systemctl --user restart ram-tormel",
                    posted.error().text));
  }

  TORMEL_TRY(localstate::saveSettings(where.configFile, next));
  if (enabled) {
    if (Status ran = userservice::systemctlCaptured(userservice::unitCommand::start); !ran) {
      return makeError(
          userservice::describe("reporting enabled, but failed to start agent", ran.error()));
    }
  }
  writeLine(fmt::format("RAM reporting enabled: {}\n", enabled));
  return {};
}

}  // namespace tormel::cli
