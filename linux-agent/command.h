#pragma once

// The record of one command of the command line: what the dispatcher needs
// to run it and everything its help text says, so that both come from one
// place. The table itself is the dispatcher's (dispatch.h).

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel {

// A word a command takes after its name ("--json", "on"), with what it does.
struct commandWord {
  std::string_view word;
  std::string_view meaning;  // lines after the first are indented under the first
};

// A file a command reads or writes, where the Files table of the README puts
// it, and what the command does with it.
struct fileUse {
  std::string_view file;
  std::string_view use;
};

// Which further words a command takes; any other makes a usage error.
enum class furtherWords {
  ignored,      // any words; the command acts only on those of its own it finds
  none,         // no word at all
  optionalOne,  // nothing, or one of its own words
  exactlyOne,   // one of its own words
  commandName,  // nothing, or the name of a command
};

using furtherSpan = std::span<const std::string>;

// What a command's failure adds when no agent runs (cli/way_out.h): nothing,
// the settings file's own error when it is broken, or that as well as how
// to start the agent.
enum class noAgentAdvice { none, settingsError, startWithOpen };

struct command {
  std::string_view name;
  std::string_view synopsis;  // the name with its words, as in "contribute on|off"
  std::string_view summary;   // one sentence on one line
  std::string_view details;   // more of what it does, lines of at most 80 columns, or nothing
  std::span<const commandWord> words;
  furtherWords takes;
  std::span<const fileUse> files;
  std::string_view example;  // one command line or more, one a line
  // Whether the ownership of the program's directories is checked first.
  bool checksOwnFiles;
  // How it runs: in the user's home (every command that needs one), or, for
  // one that needs no home and touches nothing, by printing its answer.
  Status (*run)(const localstate::paths& where, furtherSpan further);
  void (*answer)(furtherSpan further);
  noAgentAdvice whenNoAgent;
};

// Whether further fits what entry takes; its own words are matched exactly.
bool furtherWordsFit(const command& entry, furtherSpan further, std::span<const command> table);

// What `COMMAND --help` and `help COMMAND` print.
std::string helpText(const command& entry);

// What `help` alone prints: every command of table with its summary.
std::string overviewText(std::span<const command> table);

// The command of table with exactly this name, or null.
const command* findCommand(std::span<const command> table, std::string_view name);

}  // namespace tormel
