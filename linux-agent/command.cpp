/*
 * Renders help text from command records and judges whether the words typed after a command suit
 * it. The helpers append to one output string, so their call order in helpText is the order of the
 * printed sections. Column widths are measured from the records before printing, so a longer word
 * or synopsis realigns its list by itself. Nothing is printed or stored here; callers get strings,
 * booleans or a pointer into the table they passed.
 */
#include "command.h"

#include <algorithm>
#include <cstddef>

namespace tormel {

namespace {

// The match is exact and case-sensitive, and a command with no words of its own matches nothing.
bool isOwnWord(const command& entry, std::string_view word) {
  return std::any_of(entry.words.begin(), entry.words.end(),
                     [&](const commandWord& own) { return own.word == word; });
}

// Text of several lines, each after indent; the first line's indent is
// the caller's.
void appendIndented(std::string& out, std::string_view text, std::string_view indent) {
  // The indent goes after each newline, so a text that itself ended in one would leave a line
  // holding only spaces.
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') {
      out.append(indent);
    }
  }
  out.push_back('\n');
}

// The first word alone picks the heading, so a command should not mix options and arguments in its
// list.
void appendWords(std::string& out, const command& entry) {
  if (entry.words.empty()) {
    return;
  }
  // Options begin with a dash; words such as "on" are arguments.
  out.append(entry.words.front().word.starts_with('-') ? "\nOptions:\n" : "\nArguments:\n");
  std::size_t width = 0;
  for (const commandWord& each : entry.words) {
    width = std::max(width, each.word.size());
  }
  // Two spaces of margin, the widest word and a gap of two: with "--json" (6) as the widest,
  // continuation lines start after 10 spaces, right under the first line's text.
  const std::string indent(2 + width + 2, ' ');
  for (const commandWord& each : entry.words) {
    out.append("  ");
    out.append(each.word);
    out.append(width + 2 - each.word.size(), ' ');
    appendIndented(out, each.meaning, indent);
  }
}

void appendFiles(std::string& out, const command& entry) {
  if (entry.files.empty()) {
    out.append("\nReads and writes: nothing.\n");
    return;
  }
  out.append("\nReads and writes:\n");
  // Remembered across the loop so that the note on defaults appears once, after the last file,
  // however many paths use the variables.
  bool namesXdg = false;
  for (const fileUse& each : entry.files) {
    out.append("  ");
    out.append(each.file);
    out.append("\n      ");
    appendIndented(out, each.use, "      ");
    namesXdg = namesXdg || each.file.starts_with("$XDG_");
  }
  if (namesXdg) {
    out.append(
        "  (When unset or empty, $XDG_CONFIG_HOME is ~/.config and $XDG_STATE_HOME\n"
        "  ~/.local/state.)\n");
  }
}

}  // namespace

// The table is consulted only for commandName; the other cases look at entry alone. Size is tested
// before further[0], which must not be read from an empty span.
bool furtherWordsFit(const command& entry, furtherSpan further, std::span<const command> table) {
  switch (entry.takes) {
    case furtherWords::ignored:
      return true;
    case furtherWords::none:
      return further.empty();
    case furtherWords::optionalOne:
      return further.empty() || (further.size() == 1 && isOwnWord(entry, further[0]));
    case furtherWords::exactlyOne:
      return further.size() == 1 && isOwnWord(entry, further[0]);
    case furtherWords::commandName:
      return further.empty() || (further.size() == 1 && findCommand(table, further[0]) != nullptr);
  }
  // Reached only when takes holds none of the listed values; such a record accepts nothing.
  return false;
}

std::string helpText(const command& entry) {
  std::string out = "Usage: ram-tormel ";
  out.append(entry.synopsis);
  out.append("\n\n");
  out.append(entry.summary);
  out.push_back('\n');
  if (!entry.details.empty()) {
    out.append(entry.details);
    out.push_back('\n');
  }
  appendWords(out, entry);
  appendFiles(out, entry);
  out.append("\nExample:\n  ");
  appendIndented(out, entry.example, "  ");
  return out;
}

std::string overviewText(std::span<const command> table) {
  std::string out =
      "RAM Tormel reports this machine's total and available memory once you opt in.\n"
      "\n"
      "Usage: ram-tormel [COMMAND] (status when none is given)\n"
      "\n"
      "Commands:\n";
  std::size_t width = 0;
  for (const command& entry : table) {
    width = std::max(width, entry.synopsis.size());
  }
  for (const command& entry : table) {
    out.append("  ");
    out.append(entry.synopsis);
    out.append(width + 2 - entry.synopsis.size(), ' ');
    out.append(entry.summary);
    out.push_back('\n');
  }
  out.append(
      "\n"
      "\"ram-tormel help COMMAND\" or \"ram-tormel COMMAND --help\" tells more of one.\n"
      "To install, run ./install.sh from the release archive.\n");
  return out;
}

// The result points into the table's own storage, so it stays valid only as long as that storage
// does.
const command* findCommand(std::span<const command> table, std::string_view name) {
  auto found = std::find_if(table.begin(), table.end(),
                            [&](const command& entry) { return entry.name == name; });
  return found == table.end() ? nullptr : &*found;
}

}  // namespace tormel
