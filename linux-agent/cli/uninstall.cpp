#include "cli/uninstall.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/output.h"
#include "cli/listener_owner.h"
#include "cli/local_client.h"
#include "cli/terminal_text.h"
#include "localstate/files.h"
#include "localstate/own_files.h"
#include "localstate/session.h"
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

// The agent's stop task ends it 250 ms after its answer; its listener going
// away is the sign. 25 looks of 100 ms.
constexpr int kGonePolls = 25;
constexpr auto kGonePollInterval = 100ms;

// The session of an agent that runs: a readable session file whose page
// port a listener of this user's serves. Anything else is no live session.
std::optional<std::pair<localstate::session, unsigned short>> liveSession(
    const localstate::paths& where) {
  auto text = localstate::readWholeFile(where.sessionFile);
  if (!text) {
    return std::nullopt;
  }
  auto current = localstate::decodeSession(*text);
  if (!current) {
    return std::nullopt;
  }
  auto port = localstate::pagePort(current->URL);
  if (!port || !checkOwnListener(*port)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*current), *port);
}

// Without a service manager the agent is stopped through its own API, over
// the connection that first checks the listener is this user's.
Status stopRunningAgent(const localstate::paths& where) {
  auto live = liveSession(where);
  if (!live) {
    return {};
  }
  auto& [current, port] = *live;
  TORMEL_TRY_ASSIGN(const localAnswer reply,
                    askAgent(current, "/api/exit", localstate::json::object()));
  if (reply.status < 200 || reply.status > 299) {
    return makeError(
        fmt::format("local agent returned HTTP {}: {}", reply.status, terminalText(reply.body)));
  }
  for (int poll = 0; poll < kGonePolls; ++poll) {
    auto listeners = sockettable::listenersOf(port);
    if (listeners && !servedBy(*listeners, ::getuid())) {
      break;
    }
    std::this_thread::sleep_for(kGonePollInterval);
  }
  return {};
}

Status uninstallWithoutManager(const localstate::paths& where) {
  // An agent that cannot be stopped keeps running until the user logs out,
  // as one started outside the service manager always could; the files go
  // all the same, so that the user is not left with a program that will not
  // leave.
  if (Status stopped = stopRunningAgent(where); !stopped) {
    std::string line = "Could not stop the running agent: " + stopped.error().text;
    if (!line.ends_with('\n')) {
      line.push_back('\n');
    }
    writeTo(stdout, line);
  }
  localstate::removeOwnFiles(where);
  writeTo(stdout, kSkipped);
  writeTo(stdout, kFarewell);
  return {};
}

}  // namespace

Status uninstall(const localstate::paths& where) {
  using userservice::unitCommand;
  if (!userservice::userManagerPresent()) {
    return uninstallWithoutManager(where);
  }
  if (Status ran = userservice::systemctlCaptured(unitCommand::disable); !ran) {
    if (userservice::saysNoBus(ran.error())) {
      return uninstallWithoutManager(where);
    }
    return makeError(userservice::describe("disable autostart", ran.error()));
  }
  if (Status ran = userservice::systemctlCaptured(unitCommand::stop); !ran) {
    return makeError(userservice::describe("stop service", ran.error()));
  }
  localstate::removeOwnFiles(where);
  userservice::systemctlDiscarded(unitCommand::daemonReload);
  writeTo(stdout, kFarewell);
  return {};
}

}  // namespace tormel::cli
