#include "cli/open.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/account.h"
#include "base/environment.h"
#include "base/output.h"
#include "base/sys.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/listener_owner.h"
#include "cli/local_client.h"
#include "cli/start_agent.h"
#include "localstate/files.h"
#include "localstate/json_text.h"
#include "localstate/own_files.h"
#include "localstate/session.h"
#include "userservice/process.h"
#include "userservice/systemctl.h"

namespace tormel::cli {

namespace {

using namespace std::chrono_literals;

// The agent gets 25 looks of 100 ms, about 2.5 s, to write its session file.
constexpr int kSessionPolls = 25;
constexpr auto kSessionPollInterval = 100ms;

constexpr std::size_t kTicketDigits = 64;
constexpr const char* kHeadless =
    "On a headless Linux machine, use SSH port forwarding or run the CLI locally. Never expose "
    "the settings port publicly.\n";
constexpr const char* kNoTicket =
    "The browser could not be given the page safely; open the address above in it yourself.\n";
constexpr const char* kWithoutManager =
    "Started without a user service manager; the agent runs until it is stopped (\"Stop agent\" "
    "on the page, ram-tormel uninstall, or a signal) or the machine shuts down.\n";

bool isSet(const char* name) {
  return !environmentValue(name).empty();
}

struct pageSession {
  localstate::session current;
  unsigned short port = 0;
};

// The session file's page, or nothing when there is no readable file or no
// listener of this user's behind its address (a stopped agent's port may
// have been taken by someone else since). A file that does not hold a page
// address is an error.
Result<std::optional<pageSession>> lookForSession(const localstate::paths& where) {
  auto text = localstate::readWholeFile(where.sessionFile);
  if (!text) {
    return std::optional<pageSession>();
  }
  auto current = localstate::decodeSession(*text);
  if (!current || !current->URL.starts_with(localstate::kPageAddressPrefix)) {
    return makeError("invalid session file");
  }
  auto port = localstate::pagePort(current->URL);
  if (!port) {
    return makeError("invalid session file");
  }
  if (!checkOwnListener(*port)) {
    return std::optional<pageSession>();
  }
  return std::optional<pageSession>(pageSession{std::move(*current), *port});
}

bool isTicket(const localstate::json& value) {
  if (!value.is_string()) {
    return false;
  }
  const auto& digits = value.get_ref<const std::string&>();
  return digits.size() == kTicketDigits && text::isHex(digits, text::hexLetters::lowerOnly);
}

// The address with a one-time ticket from the agent in place of the token.
std::optional<std::string> ticketAddress(const pageSession& page) {
  auto reply = askAgent(page.current, "/api/ticket", localstate::json::object());
  if (!reply || reply->status != 200) {
    return std::nullopt;
  }
  auto answer = localstate::json::parse(reply->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("ticket") || !isTicket(answer["ticket"])) {
    return std::nullopt;
  }
  return localstate::ticketURL(page.port, answer["ticket"].get<std::string>());
}

// The address handed to the opener. The token never goes there: it would
// stand in the opener's and the browser's argument lists for any local
// account to read. Without a ticket, after a second try, nothing is opened.
std::optional<std::string> openerAddress(const pageSession& page) {
  auto first = ticketAddress(page);
  return first ? first : ticketAddress(page);
}

// Hands url to the desktop's opener; false when there is none to start.
bool startOpener(const std::string& url) {
  auto opener = userservice::startInBackground("xdg-open", {url});
  if (!opener) {
    return false;
  }
  // Reaps the opener should it end while this process still runs; the
  // thread holds nothing but the pid, so the process may exit under it.
  std::thread([pid = *opener] { (void)sys::waitFor(pid); }).detach();
  return true;
}

}  // namespace

Status openSettings(const localstate::paths& where) {
  // It would hand the agent's token to, or judge the sockets and processes
  // of, whichever account shows the same uid.
  TORMEL_TRY(account::checkDistinct(::getuid()));
  TORMEL_TRY_ASSIGN(std::optional<pageSession> found, lookForSession(where));
  std::optional<startedBy> started;
  if (!found) {
    auto start = startAgent(where);
    if (!start) {
      return makeError(
          userservice::describe("agent is not running; could not start service", start.error()));
    }
    started = *start;
    for (int poll = 0; poll < kSessionPolls && !found; ++poll) {
      std::this_thread::sleep_for(kSessionPollInterval);
      TORMEL_TRY_ASSIGN(found, lookForSession(where));
    }
    if (!found) {
      return makeError(started == startedBy::itself
                           ? "agent could not open its local settings page; check: " +
                                 localstate::agentLogFile(where)
                           : "agent could not open its local settings page; check: journalctl "
                             "--user -u ram-tormel -n 40");
    }
  }

  const pageSession& page = *found;
  // The terminal is the user's own: the printed address keeps the token.
  writeTo(stdout, "Settings: " + text::terminalText(page.current.URL) + "\n");
  if (started == startedBy::itself) {
    writeTo(stdout, kWithoutManager);
  }

  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
    writeTo(stdout, kHeadless);
    return {};
  }
  auto address = openerAddress(page);
  if (!address) {
    writeTo(stdout, kNoTicket);
    return {};
  }
  if (startOpener(*address)) {
    return {};
  }
  writeTo(stdout, kHeadless);
  return {};
}

}  // namespace tormel::cli
