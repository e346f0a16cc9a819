#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command.h"
#include "localstate/settings.h"
#include "meminfo/meminfo.h"
#include "version.h"

namespace tormel {

inline constexpr std::string_view kProductName = "RAM Tormel";

inline constexpr std::string_view kUsage =
    "RAM Tormel Linux: run | open | status | preview | history [--json] | contribute on|off | "
    "send [--wait] | uninstall | version | help [COMMAND]\n"
    "To install, run ./install.sh from the release archive.\n";

// Outcome of option parsing: the remaining words, or an exit right away
// with a message (possibly empty) to write before the usage text.
struct parsedArgs {
  std::vector<std::string> words;
};
struct earlyExit {
  int status;
  std::string message;
};
std::variant<parsedArgs, earlyExit> parseOptions(std::span<const std::string> args);

// Whether word is a help option as the option rules read one: -h, --h,
// -help or --help, also with "=" and a value.
bool isHelpOption(std::string_view word);

// Every command, in the order the overview lists them: the dispatch and
// the help texts both come from here.
std::span<const command> commandTable();

// The four lines of `status`.
std::string statusText(const localstate::settings& cfg, const meminfo::memory& ram);

// "2024/05/01 13:04:05 " in the local zone.
std::string logTimestamp();

// The fatal-error line: timestamp, text, and a line feed unless the text
// already ends with one.
std::string fatalLine(std::string_view text);

// Runs one command line and returns the exit status; writes to stdout/stderr.
int dispatch(std::span<const std::string> args);

}  // namespace tormel
