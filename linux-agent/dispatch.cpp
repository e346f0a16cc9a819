#include "dispatch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/report.h"
#include "base/log_time.h"
#include "base/output.h"
#include "base/result.h"
#include "cli/contribute.h"
#include "cli/history_command.h"
#include "cli/local_client.h"
#include "cli/open.h"
#include "cli/send_wait.h"
#include "cli/uninstall.h"
#include "localstate/ownership.h"
#include "localstate/paths.h"
#include "localstate/settings.h"
#include "localstate/trust_file.h"
#include "meminfo/meminfo.h"

namespace tormel {

namespace {

void writeUsage() {
  writeTo(stderr, kUsage);
}

int fatal(const Error& error) {
  writeTo(stderr, fatalLine(error.text));
  return 1;
}

constexpr std::array<std::string_view, 9> kCommands = {
    "status", "version", "run", "open", "send", "contribute", "uninstall", "preview", "history",
};

bool isCommand(std::string_view word) {
  return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end();
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

Status cliStatus(const localstate::paths& where) {
  TORMEL_TRY_ASSIGN(const localstate::settings cfg, localstate::loadSettings(where));
  TORMEL_TRY_ASSIGN(const meminfo::memory ram, meminfo::physicalRAM());
  std::string text = statusText(cfg, ram);
  if (const std::string trust = localstate::trustLine(localstate::readTrustFile(where.trustFile));
      !trust.empty()) {
    text.append(trust).push_back('\n');
  }
  writeTo(stdout, text);
  return {};
}

// People type COMMAND --help out of habit; a help request anywhere after
// the command must never run it.
bool asksForHelp(std::span<const std::string> further) {
  return std::any_of(further.begin(), further.end(), [](const std::string& word) {
    return word == "-h" || word == "-help" || word == "--help" || word == "--h";
  });
}

// Commands that act at once and for good take only the words they know, so a
// mistyped one is refused before it acts; status, version, open, run and
// preview ignore further words, as scripts may rely on.
bool furtherWordsFit(std::string_view command, std::span<const std::string> further) {
  auto atMost = [&](std::string_view option) {
    return further.empty() || (further.size() == 1 && further[0] == option);
  };
  if (command == "uninstall") {
    return further.empty();
  }
  if (command == "send") {
    return atMost("--wait");
  }
  if (command == "history") {
    return atMost("--json");
  }
  if (command == "contribute") {
    return further.size() == 1 && (further[0] == "on" || further[0] == "off");
  }
  return true;
}

Status cliPreview(const localstate::paths& where) {
  TORMEL_TRY_ASSIGN(const localstate::settings cfg, localstate::loadSettings(where));
  TORMEL_TRY_ASSIGN(const meminfo::memory ram, meminfo::physicalRAM());
  writeTo(stdout, agent::previewText(cfg, ram, agent::wallClock::now()));
  return {};
}

Status cliHistory(const localstate::paths& where, cli::historyForm form) {
  TORMEL_TRY_ASSIGN(const std::string text, cli::historyText(where, form));
  writeTo(stdout, text);
  return {};
}

Status runAgent(const localstate::paths& where) {
  TORMEL_TRY_ASSIGN(localstate::settings cfg, localstate::loadSettings(where));
  // One record per process, alive until the process ends: the agent's
  // threads hold on to it and are never joined. The static keeps it
  // reachable, so that a leak check before the end does not count it.
  static agent::agent* service = nullptr;
  service = new agent::agent(std::move(cfg), where);
  return service->run();
}

bool usesOwnFiles(std::string_view command) {
  for (std::string_view name :
       {"status", "run", "open", "send", "contribute", "uninstall", "preview", "history"}) {
    if (command == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::variant<parsedArgs, earlyExit> parseOptions(std::span<const std::string> args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;  // "--" ends the options and is dropped
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return earlyExit{2, fmt::format("bad flag syntax: {}\n", arg)};
    }
    if (size_t equals = name.find('=', 1); equals != std::string::npos) {
      name.resize(equals);
    }
    if (name == "h" || name == "help") {
      return earlyExit{0, ""};
    }
    // No options are defined, so every other name is unknown.
    return earlyExit{2, fmt::format("flag provided but not defined: -{}\n", name)};
  }
  return parsedArgs{
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end())};
}

std::string statusText(const localstate::settings& cfg, const meminfo::memory& ram) {
  constexpr double kGiB = 1073741824.0;
  // fmt rounds the exact binary value, so an exact half goes to the even digit.
  return fmt::format(
      "{} v{}\nReporting: {} | Start at login: {}\nTotal: {:.2f} GiB | Available: {:.2f} GiB\n"
      "Endpoint: {}\n",
      kProductName, kVersion, boolText(cfg.Enabled), boolText(cfg.StartWithLinux),
      static_cast<double>(ram.total) / kGiB, static_cast<double>(ram.available) / kGiB,
      cfg.Endpoint);
}

std::string logTimestamp() {
  return logTime(std::time(nullptr)) + " ";
}

std::string fatalLine(std::string_view text) {
  std::string line = logTimestamp();
  line.append(text);
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

int dispatch(std::span<const std::string> args) {
  auto parsed = parseOptions(args);
  if (auto* exit = std::get_if<earlyExit>(&parsed)) {
    writeTo(stderr, exit->message);
    writeUsage();
    return exit->status;
  }
  const std::vector<std::string>& words = std::get<parsedArgs>(parsed).words;
  const std::string command = words.empty() ? "status" : words[0];
  const std::span<const std::string> further =
      words.empty() ? std::span<const std::string>() : std::span(words).subspan(1);
  if (isCommand(command) && asksForHelp(further)) {
    writeUsage();
    return 0;
  }

  // The locations come first: every command, even an unknown word, needs a home.
  auto where = localstate::configLocation();
  if (!where) {
    return fatal(where.error());
  }

  if (!furtherWordsFit(command, further)) {
    writeUsage();
    return 2;
  }
  // Once for every command that reads or writes the program's files, before
  // it does; version and the usage text touch none.
  if (usesOwnFiles(command)) {
    if (Status owned = localstate::checkOwnership(*where); !owned) {
      return fatal(owned.error());
    }
  }

  Status outcome;
  std::string successLine;
  if (command == "status") {
    outcome = cliStatus(*where);
  } else if (command == "version") {
    successLine = fmt::format("{} {}\n", kProductName, kVersion);
  } else if (command == "run") {
    outcome = runAgent(*where);
  } else if (command == "open") {
    outcome = cli::openSettings(*where);
  } else if (command == "preview") {
    outcome = cliPreview(*where);
  } else if (command == "history") {
    outcome =
        cliHistory(*where, further.empty() ? cli::historyForm::lines : cli::historyForm::json);
  } else if (command == "send" && !further.empty()) {
    outcome = cli::sendAndWait(*where);
    successLine = "Report sent.\n";
  } else if (command == "send") {
    outcome = cli::postLocal("/api/send", localstate::json::object(), *where);
    successLine = "RAM report queued. Oleb is reviewing his options.\n";
  } else if (command == "contribute") {
    outcome = cli::contributeCLI(words[1] == "on", *where);
  } else if (command == "uninstall") {
    outcome = cli::uninstall(*where);
  } else {
    writeUsage();
    return 2;
  }
  if (!outcome) {
    return fatal(outcome.error());
  }
  writeTo(stdout, successLine);
  return 0;
}

}  // namespace tormel
