#include "cli/contribute.h"
#include "base/sys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/account.h"
#include "base/output.h"
#include "cli/listener_owner.h"
#include "cli/local_client.h"
#include "cli/start_agent.h"
#include "localstate/files.h"
#include "localstate/json_text.h"
#include "localstate/session.h"
#include "localstate/settings.h"
#include "localstate/settings_update.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

// True only when the session file is readable, names a page port, and
// the socket table, read without fault, shows no listener of this user's
// there. Every doubt counts as an agent that may still run.
bool sessionIsDead(const localstate::paths& where) {
  auto text = localstate::readWholeFile(where.sessionFile);
  if (!text) {
    return false;
  }
  auto current = localstate::decodeSession(*text);
  if (!current) {
    return false;
  }
  const auto port = localstate::pagePort(current->URL);
  if (!port) {
    return false;
  }
  auto listeners = sockettable::listenersOf(*port);
  return listeners && !servedBy(*listeners, ::getuid());
}

}  // namespace

Status contributeCLI(bool enabled, const localstate::paths& where) {
  // It would hand the agent's token to, or judge the sockets and processes
  // of, whichever account shows the same uid.
  TORMEL_TRY(account::checkDistinct(::getuid()));
  TORMEL_TRY_ASSIGN(localstate::settings next, localstate::loadSettings(where));
  next.Enabled = enabled;

  auto posted = postLocal(
      "/api/settings",
      localstate::encodeSettingsUpdate({next.Enabled, next.StartWithLinux, next.Endpoint}), where);
  if (posted) {
    writeTo(stdout,
            fmt::format("RAM reporting enabled: {} (saved to the running agent)\n", enabled));
    return {};
  }

  // A session file means an agent may be there: changing the file under it
  // would be overwritten by its next save, so the user has to act. One whose
  // address no listener of this user's serves is what a stopped or crashed
  // agent leaves behind, and counts as none.
  if (sys::pathStatus(where.sessionFile) && !sessionIsDead(where)) {
    return makeError(
        fmt::format("cannot reach active agent: {}; try systemctl --user restart ram-tormel",
                    posted.error().text));
  }

  TORMEL_TRY(localstate::saveSettings(where.configFile, next));
  if (enabled) {
    if (auto started = startAgent(where); !started) {
      return makeError(
          userservice::describe("reporting enabled, but failed to start agent", started.error()));
    }
  }
  writeTo(stdout, fmt::format("RAM reporting enabled: {}\n", enabled));
  return {};
}

}  // namespace tormel::cli
