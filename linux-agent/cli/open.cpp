#include "cli/open.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "localstate/files.h"
#include "localstate/session.h"
#include "userservice/process.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

using namespace std::chrono_literals;

// The agent gets 25 looks of 100 ms, about 2.5 s, to write its session file.
constexpr int kSessionPolls = 25;
constexpr auto kSessionPollInterval = 100ms;

constexpr std::string_view kPagePrefix = "http://127.0.0.1:";
constexpr const char* kHeadless =
    "On a headless Linux machine, use SSH port forwarding or run the CLI locally. Never expose "
    "the settings port publicly.\n";

void writeOut(const std::string& text) {
  // Output failures are not failures of the command.
  (void)std::fputs(text.c_str(), stdout);
  (void)std::fflush(stdout);
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Hands url to the desktop's opener; false when there is none to start.
bool startOpener(const std::string& url) {
  auto opener = userservice::startInBackground("xdg-open", {url});
  if (!opener) {
    return false;
  }
  // Reaps the opener should it end while this process still runs; the
  // thread holds nothing but the pid, so the process may exit under it.
  std::thread([pid = *opener] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

Status openSettings(const localstate::paths& where) {
  auto text = localstate::readWholeFile(where.sessionFile);
  if (!text) {
    if (auto failed = userservice::systemctlCaptured(userservice::unitCommand::start)) {
      return makeError(
          userservice::describe("agent is not running; could not start service", *failed));
    }
    for (int poll = 0; poll < kSessionPolls && !text; ++poll) {
      std::this_thread::sleep_for(kSessionPollInterval);
      text = localstate::readWholeFile(where.sessionFile);
    }
    if (!text) {
      return makeError(
          "agent could not open its local settings page; check: journalctl --user -u ram-tormel "
          "-n 40");
    }
  }

  auto current = localstate::decodeSession(*text);
  if (!current || !current->URL.starts_with(kPagePrefix)) {
    return makeError("invalid session file");
  }
  const std::string& url = current->URL;
  writeOut("Settings: " + url + "\n");

  if ((isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) && startOpener(url)) {
    return {};
  }
  writeOut(kHeadless);
  return {};
}

}  // namespace tormel::cli
