/*
 * Turns the program's arguments into an exit status by choosing one record from a constant table
 * and running it. parseOptions deals with the options before the command; dispatch then looks up
 * the first word, answers help requests, locates the user's directories, checks their ownership
 * where the record asks for it and calls the record's function. The command functions print their
 * results to stdout and return failures as a Status, which dispatch turns into a line on stderr
 * and exit status 1, while wrong usage gives 2. The table also feeds the help texts, so a change
 * to a record changes both behaviour and documentation.
 */
#include "dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/report.h"
#include "base/account.h"
#include "base/log_time.h"
#include "base/output.h"
#include "base/result.h"
#include "base/terminal_text.h"
#include "cli/contribute.h"
#include "cli/history_command.h"
#include "cli/local_client.h"
#include "cli/open.h"
#include "cli/running_agent.h"
#include "cli/send_wait.h"
#include "cli/status_report.h"
#include "cli/uninstall.h"
#include "cli/way_out.h"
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

// Returns the exit status so that a caller can print the error and leave in one statement.
int fatal(const Error& error) {
  writeTo(stderr, fatalLine(error.text));
  return 1;
}

// One argument as the option rules read it: no option (a word, or a lone
// "-"), the "--" that ends them, a malformed one (three dashes, or a name
// that starts with "="), or an option with its name, cut before the first
// "=" after its first character.
enum class optionForm { notAnOption, endOfOptions, malformed, named };
// name is filled only for the named form and is a view into the argument, so it must not outlive
// that string.
struct optionWord {
  optionForm form;
  std::string_view name;
};

// Examples: "send" and "-" are no options, "---x" and "--=x" are malformed, and "-h", "--h" and
// "--h=1" all give the name "h".
optionWord readOption(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') {
    return {optionForm::notAnOption, {}};
  }
  // This test has to come before the name is cut: "--" would leave an empty name, and name[0]
  // below would read past its end.
  if (arg == "--") {
    return {optionForm::endOfOptions, {}};
  }
  // One dash and two mean the same, so "-help" and "--help" both yield "help".
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name[0] == '-' || name[0] == '=') {
    return {optionForm::malformed, {}};
  }
  // When there is no "=", find returns npos and substr keeps the whole name. The value after "="
  // is dropped, so "--help=no" still counts as help.
  return {optionForm::named, name.substr(0, name.find('=', 1))};
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

// Settings and memory are both read before the first write, so a failure in either leaves stdout
// empty and a JSON reader never gets half an answer. The last attempt is looked up only for the
// JSON form.
Status cliStatus(const localstate::paths& where, bool asJSON) {
  TORMEL_TRY_ASSIGN(const localstate::settings cfg, localstate::loadSettings(where));
  TORMEL_TRY_ASSIGN(const meminfo::memory ram, meminfo::physicalRAM());
  const auto agent = cli::findRunningAgent(where);
  if (asJSON) {
    writeTo(stdout, cli::statusJSON(cfg, ram.total, ram.available, agent, cli::lastAttempt(where)));
    return {};
  }
  std::string text = statusText(cfg, ram);
  // An empty trust line means there is nothing to say, and then no blank line may appear in its
  // place.
  if (const std::string trust = localstate::trustLine(localstate::readTrustFile(where.trustFile));
      !trust.empty()) {
    text.append(trust).push_back('\n');
  }
  writeTo(stdout, text + cli::agentStatusLine(agent));
  return {};
}

// People type COMMAND --help out of habit; a help request anywhere after
// the command must never run it.
bool asksForHelp(furtherSpan further) {
  // Every word is tested, whatever its position: "send --wait --help" and even "send -- --help"
  // count as help requests, because a "--" after the command has no special meaning here.
  return std::any_of(further.begin(), further.end(),
                     [](const std::string& word) { return isHelpOption(word); });
}

// Compares whole words, so "--json=1" or "-json" does not count as "--json". Commands that ignore
// unknown words pass over such spellings silently.
bool hasWord(furtherSpan further, std::string_view word) {
  return std::find(further.begin(), further.end(), word) != further.end();
}

// The two forms are built from the same settings, memory figures and moment; bodyOnly changes only
// how much of the report is printed around the body.
Status cliPreview(const localstate::paths& where, bool bodyOnly) {
  TORMEL_TRY_ASSIGN(const localstate::settings cfg, localstate::loadSettings(where));
  TORMEL_TRY_ASSIGN(const meminfo::memory ram, meminfo::physicalRAM());
  const auto now = agent::wallClock::now();
  // The body alone, one line, is what a pipe into a JSON tool wants.
  writeTo(stdout, bodyOnly ? agent::reportBody(cfg.DeviceID, ram, now) + "\n"
                           : agent::previewText(cfg, ram, now, where.trustFile));
  return {};
}

// The whole text is built before it is written, so an error while making it prints no partial
// history.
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
  // Meant to be reached once per process: a second call would overwrite the only pointer to the
  // first agent. It is never deleted, because its threads may still use it after run returns. The
  // settings are moved in, so cfg must not be used after this line.
  service = new agent::agent(std::move(cfg), where);
  return service->run();
}

// Runs only after furtherWordsFit has accepted the words, so a non-empty further can only be
// "--wait". Both forms need a running agent, and a failure goes back to dispatch, which adds the
// advice on how to start one.
Status cliSend(const localstate::paths& where, furtherSpan further) {
  // It would hand the agent's token to, or judge the sockets and processes
  // of, whichever account shows the same uid.
  TORMEL_TRY(account::checkDistinct(::getuid()));
  if (!further.empty()) {
    // "Report sent." is printed only if this succeeds; any error leaves through the macro first.
    TORMEL_TRY(cli::sendAndWait(where));
    writeTo(stdout, "Report sent.\n");
    return {};
  }
  // The request carries an empty JSON object. Success here says that the request was taken, not
  // that a report went out, hence the different message.
  TORMEL_TRY(cli::postLocal("/api/send", localstate::json::object(), where));
  writeTo(stdout, "RAM report queued. Oleb is reviewing his options.\n");
  return {};
}

// Declared ahead because the table below stores this function's address while its body reads the
// table.
void answerHelp(furtherSpan further);

// The locations as the README's Files table gives them; the help texts
// add the defaults of the two XDG variables once.
constexpr std::string_view kSettingsFile = "$XDG_CONFIG_HOME/ram-tormel/settings.json";
// A path that begins with "$XDG_" makes appendFiles print the note on the defaults, so that prefix
// must be kept for the paths that depend on these variables.
constexpr std::string_view kTrustFile = "$XDG_CONFIG_HOME/ram-tormel/trust.pem";
constexpr std::string_view kSessionFile = "$XDG_STATE_HOME/ram-tormel/session.json";
constexpr std::string_view kLockFile = "$XDG_STATE_HOME/ram-tormel/agent.lock";
constexpr std::string_view kAgentLog = "$XDG_STATE_HOME/ram-tormel/agent.log";
constexpr std::string_view kHistoryFile = "$XDG_STATE_HOME/ram-tormel/history.jsonl";
constexpr std::string_view kExecutable = "~/.local/bin/ram-tormel";
constexpr std::string_view kUnitFile = "$XDG_CONFIG_HOME/systemd/user/ram-tormel.service";
constexpr std::string_view kMenuEntry = "~/.local/share/applications/ram-tormel.desktop";
constexpr std::string_view kIcon = "~/.local/share/icons/hicolor/scalable/apps/ram-tormel.svg";
constexpr std::string_view kManPage = "~/.local/share/man/man1/ram-tormel.1";
constexpr std::string_view kBashCompletion =
    "~/.local/share/bash-completion/completions/ram-tormel";
constexpr std::string_view kZshCompletion = "~/.local/share/zsh/site-functions/_ram-tormel";
constexpr std::string_view kFishCompletion =
    "~/.local/share/fish/vendor_completions.d/ram-tormel.fish";
constexpr std::string_view kMeminfo = "/proc/meminfo";

// Shared by the commands that load the settings, so that their help texts cannot drift apart.
constexpr std::string_view kSettingsRead =
    "read; made with a new random device identifier when missing";
constexpr std::string_view kTrustRead =
    "read when it exists: a PEM file of extra CA certificates trusted\nfor reports";
constexpr std::string_view kStartedLog =
    "the log of an agent it starts without the service manager";

// These words only feed the help text, as status ignores words it does not know. The spelling it
// acts on stands in its run function, so a renamed option must change in both places.
constexpr commandWord kStatusWords[] = {
    {"--json",
     "prints one JSON object instead: the settings without the device\n"
     "identifier, the two figures, the agent and the last attempt's\n"
     "outcome"},
};
constexpr fileUse kStatusFiles[] = {
    {kSettingsFile, kSettingsRead},
    {kTrustFile, kTrustRead},
    {kSessionFile, "read: the running agent's address"},
    {kLockFile, "read: whether an agent holds it, and its pid"},
    {kHistoryFile, "read with --json: the last attempt"},
    {kMeminfo, "read: the total and available memory"},
};

// Every list of this kind is documentation: nothing opens or checks a file because it is named
// here. A command that starts to use another file needs its entry added by hand.
constexpr fileUse kRunFiles[] = {
    {kSettingsFile, kSettingsRead},
    {kTrustFile, kTrustRead},
    {kSessionFile, "written at the start with the page's address and token,\nremoved at the end"},
    {kLockFile, "held while it runs, with its pid, so that one agent runs per user"},
    {kHistoryFile, "one line per report attempt, the newest 2,016 kept"},
    {kMeminfo, "read for every report"},
};

constexpr fileUse kOpenFiles[] = {
    {kSessionFile, "read: the page's address"},
    {kAgentLog, kStartedLog},
};

// As with status, the option itself is recognised in the record's run function, not through this
// list.
constexpr commandWord kPreviewWords[] = {
    {"--json", "prints only the body: one line of compact JSON, for a pipe"},
};
constexpr fileUse kPreviewFiles[] = {
    {kSettingsFile, kSettingsRead},
    {kMeminfo, "read: the total and available memory"},
};

// Here the list does decide what is accepted, because history takes one of its own words. Its run
// function treats any accepted word as a request for JSON, so a second entry would need a real
// comparison there.
constexpr commandWord kHistoryWords[] = {
    {"--json",
     "prints the records as stored, one JSON object a line; nothing\nwhen there are none"},
};
constexpr fileUse kHistoryFiles[] = {
    {kHistoryFile, "read: the newest 2,016 attempts"},
};

// cliSend looks only at whether a word was given, so another entry in this list would also make it
// wait.
constexpr commandWord kSendWords[] = {
    {"--wait",
     "waits up to 10 s for that attempt and prints \"Report sent.\" or its\n"
     "error (exit status 1)"},
};
constexpr fileUse kSendFiles[] = {
    {kSessionFile, "read: the agent's address and token"},
};

// The run function compares with "on" and takes anything else as off. That holds only while these
// two are the sole words accepted.
constexpr commandWord kContributeWords[] = {
    {"on", "switches reporting on: a report now, then one every 5 minutes"},
    {"off", "switches reporting off and stops an attempt under way"},
};
constexpr fileUse kContributeFiles[] = {
    {kSessionFile, "read: the agent's address and token"},
    {kSettingsFile, "read, and written itself when no agent runs; made when missing"},
    {kAgentLog, kStartedLog},
};

// Only the text shown by help; cli::uninstall is not given this list, so the two have to be kept
// in step by hand.
constexpr fileUse kUninstallFiles[] = {
    {kSettingsFile, "deleted, and the device identifier with it"},
    {kSessionFile, "deleted"},
    {kLockFile, "deleted"},
    {kAgentLog, "deleted"},
    {kHistoryFile, "deleted"},
    {kExecutable, "deleted"},
    {kUnitFile, "deleted"},
    {kMenuEntry, "deleted"},
    {kIcon, "deleted"},
    {kManPage, "deleted"},
    {kBashCompletion, "deleted"},
    {kZshCompletion, "deleted"},
    {kFishCompletion, "deleted"},
};

// "COMMAND" is a placeholder for the reader, not a word to type: help is checked against the
// table's names instead of this list. As it has no leading dash, it is printed under "Arguments:".
constexpr commandWord kHelpWords[] = {
    {"COMMAND", "the command to describe; without it, every command with its\nsummary"},
};

// The order here is the order in which the overview lists the commands. Each record sets exactly
// one of run and answer: dispatch calls answer when it is set and otherwise calls run without a
// null test. The lambdas capture nothing, which lets them convert to the plain function pointers
// the record holds. The arrays are referred to, not copied, so they must have static storage like
// those above.
constexpr command kCommands[] = {
    {
        .name = "status",
        .synopsis = "status [--json]",
        .summary = "Prints the settings, the memory figures and the agent.",
        .details = "The version, \"Reporting: true|false | Start at login: true|false\", the\n"
                   "total and available memory in GiB and the endpoint; then \"Also trusting:\n"
                   "PATH (N certificates)\" when trust.pem exists, and last \"Agent: running at\n"
                   "http://127.0.0.1:PORT/ (pid N)\" or \"Agent: not running\". It is also the\n"
                   "command when none is given.",
        .words = kStatusWords,
        .takes = furtherWords::ignored,
        .files = kStatusFiles,
        .example = "ram-tormel status --json",
        .checksOwnFiles = true,
        .run = [](const localstate::paths& where,
                  furtherSpan further) { return cliStatus(where, hasWord(further, "--json")); },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::none,
    },
    {
        .name = "version",
        .synopsis = "version",
        .summary = "Prints \"RAM Tormel\" and the version.",
        .details = "",
        .words = {},
        .takes = furtherWords::ignored,
        .files = {},
        .example = "ram-tormel version",
        .checksOwnFiles = false,
        .run =
            [](const localstate::paths&, furtherSpan) {
              // The directories are ignored, yet dispatch has already located them by now, so
              // version too fails when there is no home.
              writeTo(stdout, fmt::format("{} {}\n", kProductName, kVersion));
              return Status();
            },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::none,
    },
    {
        .name = "run",
        .synopsis = "run",
        .summary = "Runs the agent: the settings page, its API and the reports.",
        .details = "The long-running agent, normally started by systemd --user as\n"
                   "ram-tormel.service. It serves the settings page on 127.0.0.1 behind a\n"
                   "token that is new on every start and, while reporting is on, sends a\n"
                   "report at its start and every 5 minutes. SIGTERM, SIGINT or SIGHUP\n"
                   "stops it in order.",
        .words = {},
        .takes = furtherWords::ignored,
        .files = kRunFiles,
        .example = "ram-tormel run",
        .checksOwnFiles = true,
        .run = [](const localstate::paths& where, furtherSpan) { return runAgent(where); },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::none,
    },
    {
        .name = "open",
        .synopsis = "open",
        .summary = "Prints the settings page's address and opens it.",
        .details = "It starts the agent first when none runs: the user service, or\n"
                   "\"ram-tormel run\" by itself where no service manager runs. The browser\n"
                   "gets a one-time ticket, never the token; without a display it prints\n"
                   "advice for a headless machine instead.",
        .words = {},
        .takes = furtherWords::ignored,
        .files = kOpenFiles,
        .example = "ram-tormel open",
        .checksOwnFiles = true,
        .run = [](const localstate::paths& where, furtherSpan) { return cli::openSettings(where); },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::settingsError,
    },
    {
        .name = "preview",
        .synopsis = "preview [--json]",
        .summary = "Prints the exact report an attempt would send now.",
        .details = "The report body, then \"Endpoint: URL\" and \"Reporting: true|false\".\n"
                   "It sends nothing and needs no agent.",
        .words = kPreviewWords,
        .takes = furtherWords::ignored,
        .files = kPreviewFiles,
        .example = "ram-tormel preview --json | python3 -m json.tool",
        .checksOwnFiles = true,
        .run = [](const localstate::paths& where,
                  furtherSpan further) { return cliPreview(where, hasWord(further, "--json")); },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::none,
    },
    {
        .name = "history",
        .synopsis = "history [--json]",
        .summary = "Prints the recorded report attempts, oldest first.",
        .details = "One line an attempt: local time, trigger, endpoint, and \"ok\" or the\n"
                   "error; \"No reports yet.\" when there are none. It needs no agent.",
        .words = kHistoryWords,
        .takes = furtherWords::optionalOne,
        .files = kHistoryFiles,
        .example = "ram-tormel history",
        .checksOwnFiles = true,
        .run =
            [](const localstate::paths& where, furtherSpan further) {
              // By now further is either empty or holds exactly "--json", so testing for emptiness
              // is enough.
              return cliHistory(where,
                                further.empty() ? cli::historyForm::lines : cli::historyForm::json);
            },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::none,
    },
    {
        .name = "send",
        .synopsis = "send [--wait]",
        .summary = "Asks the running agent to send a report now.",
        .details = "It prints \"RAM report queued. Oleb is reviewing his options.\" once the\n"
                   "agent has taken the request; reporting must be on.",
        .words = kSendWords,
        .takes = furtherWords::optionalOne,
        .files = kSendFiles,
        .example = "ram-tormel send --wait",
        .checksOwnFiles = true,
        .run = cliSend,
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::startWithOpen,
    },
    {
        .name = "contribute",
        .synopsis = "contribute on|off",
        .summary = "Switches reporting on or off.",
        .details = "It tells the running agent. With no agent it writes settings.json\n"
                   "itself and, for on, starts the agent: the user service, or\n"
                   "\"ram-tormel run\" by itself where no service manager runs.",
        .words = kContributeWords,
        .takes = furtherWords::exactlyOne,
        .files = kContributeFiles,
        .example = "ram-tormel contribute on",
        .checksOwnFiles = true,
        .run = [](const localstate::paths& where,
                  furtherSpan further) { return cli::contributeCLI(further[0] == "on", where); },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::settingsError,
    },
    {
        .name = "uninstall",
        .synopsis = "uninstall",
        .summary = "Stops the agent and deletes the program's files.",
        .details = "It disables and stops the user service, ends any agent of yours still\n"
                   "running, even one started by hand, and deletes the files below; the\n"
                   "two ram-tormel directories go when nothing else is left in them. When\n"
                   "an agent cannot be stopped, it removes nothing. It asks no question.\n"
                   "Run as the Debian package's program, it leaves the program to the\n"
                   "package and says how to remove it.",
        .words = {},
        .takes = furtherWords::none,
        .files = kUninstallFiles,
        .example = "ram-tormel uninstall",
        .checksOwnFiles = true,
        .run = [](const localstate::paths& where,
                  furtherSpan) { return cli::uninstall(where, TORMEL_PACKAGED_EXECUTABLE); },
        .answer = nullptr,
        .whenNoAgent = noAgentAdvice::none,
    },
    {
        .name = "help",
        .synopsis = "help [COMMAND]",
        .summary = "Prints the list of commands, or what one command does.",
        .details = "\"ram-tormel COMMAND --help\" prints the same as \"ram-tormel help COMMAND\".",
        .words = kHelpWords,
        .takes = furtherWords::commandName,
        .files = {},
        .example = "ram-tormel help send",
        .checksOwnFiles = false,
        .run = nullptr,
        .answer = answerHelp,
        .whenNoAgent = noAgentAdvice::none,
    },
};

// The pointer from findCommand is dereferenced untested. This relies on dispatch having called
// furtherWordsFit, which for help lets through only an empty span or the name of a command in this
// same table.
void answerHelp(furtherSpan further) {
  writeTo(stdout, further.empty() ? overviewText(kCommands)
                                  : helpText(*findCommand(kCommands, further[0])));
}

}  // namespace

// Reads options up to the first word that is none and returns the rest untouched: "send --wait"
// keeps both words, since reading stops at "send", and "-- status" leaves just "status". Any named
// or malformed option ends the parse with an exit status, so the loop never goes on to a second
// argument.
std::variant<parsedArgs, earlyExit> parseOptions(std::span<const std::string> args) {
  size_t next = 0;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    const optionWord option = readOption(arg);
    if (option.form == optionForm::notAnOption) {
      break;
    }
    if (option.form == optionForm::endOfOptions) {
      ++next;  // "--" ends the options and is dropped
      break;
    }
    if (option.form == optionForm::malformed) {
      return earlyExit{2, fmt::format("bad flag syntax: {}\n", arg)};
    }
    if (option.name == "h" || option.name == "help") {
      // The empty message makes dispatch print the usage text alone; status 0 marks a help request
      // as a success, unlike the mistakes around it.
      return earlyExit{0, ""};
    }
    // No options are defined, so every other name is unknown.
    return earlyExit{2, fmt::format("flag provided but not defined: -{}\n", option.name)};
  }
  // next is at most args.size(), so the range is valid, and it is empty when nothing follows the
  // options; dispatch then falls back to status. The cast is there because iterator offsets are
  // signed.
  return parsedArgs{
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end())};
}

// Uses the same reading as the options before the command, so "-h", "--h", "-help" and "--help=x"
// are accepted in either position, while a bare "help" is not.
bool isHelpOption(std::string_view word) {
  const optionWord option = readOption(word);
  return option.form == optionForm::named && (option.name == "h" || option.name == "help");
}

// The span refers to static storage, so callers may keep it, and the record pointers found through
// it, for as long as the program runs.
std::span<const command> commandTable() {
  return kCommands;
}

// The divisor is 2 to the power of 30, so 8589934592 bytes print as 8.00 GiB. 8724152320 bytes are
// exactly 8.125 GiB and print as 8.12. The status record's details describe this layout and must
// follow any change to it.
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

// The trailing space separates the time from the text that callers append.
std::string logTimestamp() {
  return logTime(std::time(nullptr)) + " ";
}

std::string fatalLine(std::string_view text) {
  std::string line = logTimestamp();
  // An error may quote a file's or a server's text.
  line.append(text::terminalText(text));
  // back() is defined even for an empty error, because the timestamp already ends in a space. A
  // text that brings its own newline gets no second one.
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

// The order of the steps matters: option errors and help are settled before a home is needed, the
// words are checked before the ownership, and the command runs last. The result is 0 for success,
// 1 for a failure and 2 for wrong usage.
int dispatch(std::span<const std::string> args) {
  auto parsed = parseOptions(args);
  // A help option before the command ends here too, so its usage text goes to stderr, whereas
  // "help" and "COMMAND --help" print to stdout.
  if (auto* exit = std::get_if<earlyExit>(&parsed)) {
    writeTo(stderr, exit->message);
    writeUsage();
    return exit->status;
  }
  // Refers into parsed, and further below is a view of the same vector, so parsed has to live
  // until the command has returned.
  const std::vector<std::string>& words = std::get<parsedArgs>(parsed).words;
  const std::string word = words.empty() ? "status" : words[0];
  // An empty list is handled apart because subspan(1) on an empty span is undefined. For
  // "contribute on", further holds just "on".
  const furtherSpan further = words.empty() ? furtherSpan() : furtherSpan(words).subspan(1);
  const command* entry = findCommand(kCommands, word);
  // The help forms only print, so they need no home.
  if (entry != nullptr && asksForHelp(further)) {
    // Comes before the check of the words, so "contribute --help" is described instead of being
    // refused for lacking on or off.
    writeTo(stdout, helpText(*entry));
    return 0;
  }
  if (entry != nullptr && entry->answer != nullptr) {
    // Such commands return before the general check further down, so their words are checked here;
    // answerHelp depends on it.
    if (!furtherWordsFit(*entry, further, kCommands)) {
      writeUsage();
      return 2;
    }
    entry->answer(further);
    return 0;
  }

  // The locations come first: every other command, even an unknown word,
  // needs a home.
  auto where = localstate::configLocation();
  if (!where) {
    return fatal(where.error());
  }

  // The null test must stay first, as the second half dereferences entry. An unknown command and
  // unfitting words both end here, before any file of the program is checked or the command is
  // run.
  if (entry == nullptr || !furtherWordsFit(*entry, further, kCommands)) {
    writeUsage();
    return 2;
  }
  // Once for every command that reads or writes the program's files, before
  // it does; version and the usage text touch none.
  if (entry->checksOwnFiles) {
    // A failed check ends the program before run is called, so the command does not act on
    // directories that did not pass.
    if (Status owned = localstate::checkOwnership(*where); !owned) {
      return fatal(owned.error());
    }
  }
  // run cannot be null here: the one record without it has an answer function and has already
  // returned above.
  Status outcome = entry->run(*where, further);
  if (!outcome && entry->whenNoAgent != noAgentAdvice::none) {
    // takeError hands the error over to withWayOut, and the assignment puts the possibly longer
    // one back in outcome. Only startWithOpen asks for the hint to start the agent; settingsError
    // can add just the settings file's own error. So a failed "send" with no agent and a sound
    // settings file ends in "; the agent is not running: start it with ram-tormel open".
    outcome =
        cli::withWayOut(outcome.takeError(), *where,
                        entry->whenNoAgent == noAgentAdvice::startWithOpen ? cli::suggestOpen::yes
                                                                           : cli::suggestOpen::no);
  }
  // Tested again after the advice, since withWayOut changes only the text: a failure stays a
  // failure and exits with 1.
  if (!outcome) {
    return fatal(outcome.error());
  }
  return 0;
}

}  // namespace tormel
