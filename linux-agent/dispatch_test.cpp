/*
 * Checks the command-line layer of the agent: option parsing, the command table with the help
 * texts built from it, the status text, and the log and fatal lines. Most tests walk a list of
 * rows, or the command table itself, and name the current row with SCOPED_TRACE so a failure can
 * be traced to it. The table tests hold the table, the help text of each entry, the overview and
 * kUsage against one another, so a change to a command usually has to be made in several of these
 * places at once. Tests share no state and can run in any order.
 */
#include "dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tormel {
namespace {

// exitStatus decides which of the other fields is compared: message only on an early exit, words
// only when parsing goes on. A row leaves the field that does not apply empty.
struct optionCase {
  std::vector<std::string> args;
  int exitStatus;                  // -1: parsing goes on to a command
  std::string message;             // what precedes the usage text on an early exit
  std::vector<std::string> words;  // the command word and its arguments otherwise
};

TEST(ParseOptions, FollowsTheFlagRules) {
  // Only the first "--" is dropped, so "--", "--", "version" leaves "--", "version". A lone "-" is
  // a word and ends the options. In messages an undefined flag has one dash and no value, so
  // "--x=1" is reported as "-x", while a malformed one is quoted as it was typed. The first option
  // decides: "-help", "-x" exits with 0, "-x", "-h" with 2.
  const std::vector<optionCase> cases = {
      {{}, -1, "", {}},
      {{"status"}, -1, "", {"status"}},
      {{"status", "-x"}, -1, "", {"status", "-x"}},
      {{"--", "version"}, -1, "", {"version"}},
      {{"--"}, -1, "", {}},
      {{"--", "--", "version"}, -1, "", {"--", "version"}},
      {{"-"}, -1, "", {"-"}},
      {{"-", "-x"}, -1, "", {"-", "-x"}},
      {{""}, -1, "", {""}},
      {{"-h"}, 0, "", {}},
      {{"--h"}, 0, "", {}},
      {{"-help"}, 0, "", {}},
      {{"--help"}, 0, "", {}},
      {{"--help=yes"}, 0, "", {}},
      {{"-h=", "status"}, 0, "", {}},
      {{"--version"}, 2, "flag provided but not defined: -version\n", {}},
      {{"-x", "status"}, 2, "flag provided but not defined: -x\n", {}},
      {{"--x=1"}, 2, "flag provided but not defined: -x\n", {}},
      {{"-x=a=b"}, 2, "flag provided but not defined: -x\n", {}},
      {{"---x"}, 2, "bad flag syntax: ---x\n", {}},
      {{"-=x"}, 2, "bad flag syntax: -=x\n", {}},
      {{"--=x"}, 2, "bad flag syntax: --=x\n", {}},
      {{"---"}, 2, "bad flag syntax: ---\n", {}},
      // A name that starts with "=" is malformed, but "=" later cuts the value off.
      {{"-a="}, 2, "flag provided but not defined: -a\n", {}},
      // Options stop at the first word; a later help flag is an argument.
      {{"version", "-h"}, -1, "", {"version", "-h"}},
      {{"-help", "-x"}, 0, "", {}},
      {{"-x", "-h"}, 2, "flag provided but not defined: -x\n", {}},
  };
  for (const auto& c : cases) {
    // Brackets tell an empty argument, shown as "[]", from no arguments, shown as nothing.
    std::string shown;
    for (const auto& a : c.args) {
      shown += "[" + a + "]";
    }
    SCOPED_TRACE(shown);
    auto parsed = parseOptions(c.args);
    if (c.exitStatus < 0) {
      // ASSERT rather than EXPECT, because std::get on the wrong alternative would throw. A
      // failure here ends the whole test, so later rows are not run.
      ASSERT_TRUE(std::holds_alternative<parsedArgs>(parsed));
      EXPECT_EQ(std::get<parsedArgs>(parsed).words, c.words);
    } else {
      ASSERT_TRUE(std::holds_alternative<earlyExit>(parsed));
      EXPECT_EQ(std::get<earlyExit>(parsed).status, c.exitStatus);
      EXPECT_EQ(std::get<earlyExit>(parsed).message, c.message);
    }
  }
}

TEST(IsHelpOption, ReadsTheNameAsTheOptionRulesDo) {
  struct row {
    std::string word;
    bool help;
  };
  // The name ends at the first "=", so "--h=--help" counts through its name h, while "-x=help"
  // does not count through its value. Letter case and stray spaces matter.
  const std::vector<row> rows = {
      {"-h", true},       {"--h", true},        {"-help", true},     {"--help", true},
      {"-h=", true},      {"--help=yes", true}, {"-help=a=b", true}, {"--h=--help", true},
      {"---help", false}, {"-=help", false},    {"--=h", false},     {"--", false},
      {"-", false},       {"", false},          {"h", false},        {"help", false},
      {"-H", false},      {"--HELP", false},    {"-hx", false},      {"--helpme", false},
      {"-x=help", false}, {" -h", false},       {"-h ", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("[" + r.word + "]");
    EXPECT_EQ(isHelpOption(r.word), r.help);
  }
}

// The lines of text, each without its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A line feed at the end adds no empty last line, but empty lines in between are kept:
  // "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every command the dispatcher runs comes from the table, so a command
// without its help text would show here as an entry with a part missing.
TEST(CommandTable, EveryCommandHasAWholeHelpText) {
  std::set<std::string_view> names;
  for (const command& entry : commandTable()) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(names.insert(entry.name).second) << "twice in the table";
    // Compares addresses: the lookup has to return the table's own entry, and repeated calls of
    // commandTable must refer to the same storage.
    EXPECT_EQ(findCommand(commandTable(), entry.name), &entry);
    // The added space keeps a longer word from passing as the name: for send, "send [--wait]" fits
    // but "sender" would not.
    EXPECT_TRUE(entry.synopsis == entry.name ||
                entry.synopsis.starts_with(std::string(entry.name) + " "));
    EXPECT_FALSE(entry.summary.empty());
    // The summary must stay on one line, since the overview test expects it to end the command's
    // line there.
    EXPECT_EQ(entry.summary.find('\n'), std::string_view::npos);
    EXPECT_TRUE(entry.summary.ends_with('.'));
    EXPECT_FALSE(entry.example.empty());
    for (const std::string& line : linesOf(std::string(entry.example))) {
      EXPECT_THAT(line, ::testing::StartsWith("ram-tormel " + std::string(entry.name)));
    }
    // One way to run it: in a home, or answered without one.
    EXPECT_NE(entry.run == nullptr, entry.answer == nullptr);
    if (entry.takes == furtherWords::optionalOne || entry.takes == furtherWords::exactlyOne) {
      EXPECT_FALSE(entry.words.empty()) << "takes words it does not name";
    }

    const std::string text = helpText(entry);
    EXPECT_THAT(text, ::testing::StartsWith("Usage: ram-tormel " + std::string(entry.synopsis) +
                                            "\n\n" + std::string(entry.summary) + "\n"));
    // An entry with empty details passes here, as every text contains the empty string.
    EXPECT_THAT(text, ::testing::HasSubstr(std::string(entry.details)));
    EXPECT_THAT(text, ::testing::HasSubstr("\nExample:\n  " + std::string(entry.example)));
    for (const commandWord& word : entry.words) {
      // The space after the word stops "on" from being satisfied by a line for a longer word such
      // as "one".
      EXPECT_THAT(text, ::testing::HasSubstr("\n  " + std::string(word.word) + " "));
      EXPECT_THAT(entry.synopsis, ::testing::HasSubstr(word.word));
      EXPECT_FALSE(word.meaning.empty()) << word.word;
    }
    for (const fileUse& file : entry.files) {
      EXPECT_THAT(text, ::testing::HasSubstr("\n  " + std::string(file.file) + "\n"));
      EXPECT_FALSE(file.use.empty()) << file.file;
    }
    if (entry.files.empty()) {
      EXPECT_THAT(text, ::testing::HasSubstr("\nReads and writes: nothing.\n"));
    }
    EXPECT_TRUE(text.ends_with("\n"));
    // Fit for a terminal of 80 columns.
    for (const std::string& line : linesOf(text)) {
      // size counts bytes, so a character outside ASCII takes up more of the 80 than its width on
      // screen.
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
  // Without this floor an empty table would pass, because the loop above would check nothing.
  EXPECT_GE(names.size(), 10u);
}

// The words each command takes after its name, as the dispatcher has
// always read them: the commands that act at once for good refuse any
// other, the rest ignore what they do not know.
TEST(CommandTable, FurtherWordsFitAsEachCommandTakesThem) {
  struct row {
    std::vector<std::string> words;  // the command and its further words
    bool fits;
  };
  const std::vector<row> rows = {
      {{"status"}, true},
      {{"status", "--json"}, true},
      {{"status", "ignored", "words"}, true},
      {{"version", "extra"}, true},
      {{"run", "-x"}, true},
      {{"open", "extra"}, true},
      {{"preview", "--json", "ignored"}, true},
      {{"preview", "ignored"}, true},
      {{"history"}, true},
      {{"history", "--json"}, true},
      {{"history", "--jsonl"}, false},
      {{"history", "json"}, false},
      {{"history", "--json", "x"}, false},
      {{"send"}, true},
      {{"send", "--wait"}, true},
      {{"send", "-"}, false},
      {{"send", "--wait", "--wait"}, false},
      {{"contribute", "on"}, true},
      {{"contribute", "off"}, true},
      {{"contribute"}, false},
      {{"contribute", "ON"}, false},
      {{"contribute", "on", "now"}, false},
      {{"uninstall"}, true},
      {{"uninstall", "extra"}, false},
      {{"uninstall", "--wait"}, false},
      {{"help"}, true},
      {{"help", "status"}, true},
      {{"help", "help"}, true},
      {{"help", "Status"}, false},
      {{"help", "nosuch"}, false},
      {{"help", ""}, false},
      {{"help", "status", "version"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.words));
    // The first word of a row is the command's name, so no row may be empty.
    const command* entry = findCommand(commandTable(), r.words[0]);
    ASSERT_NE(entry, nullptr);
    const std::vector<std::string> further(r.words.begin() + 1, r.words.end());
    // The table goes along with the entry: the rows for help turn on whether the further word
    // names a command in it, in the same letter case.
    EXPECT_EQ(furtherWordsFit(*entry, further, commandTable()), r.fits);
  }
}

TEST(CommandTable, OverviewListsEveryCommandInTheTablesOrder) {
  const std::string overview = overviewText(commandTable());
  std::size_t at = 0;
  for (const command& entry : commandTable()) {
    SCOPED_TRACE(entry.name);
    // Searching from the end of the previous entry's line is what proves the order; an entry
    // listed too early would not be found.
    const std::size_t line = overview.find("\n  " + std::string(entry.synopsis) + " ", at);
    ASSERT_NE(line, std::string::npos);
    const std::size_t end = overview.find('\n', line + 1);
    EXPECT_TRUE(std::string_view(overview).substr(line, end - line).ends_with(entry.summary));
    // Stays on the line feed, not past it, because the next search pattern begins with one and
    // would otherwise miss the line directly below.
    at = end;
  }
  for (const std::string& line : linesOf(overview)) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(CommandTable, UsageNamesEveryCommand) {
  const std::string firstLine(kUsage.substr(0, kUsage.find('\n')));
  for (const command& entry : commandTable()) {
    // A name must follow a colon or bar and a space, and end at a space or the line's end. The
    // "|off" in "contribute on|off" therefore does not read as a command.
    EXPECT_THAT(firstLine, ::testing::ContainsRegex("[|:] " + std::string(entry.name) + "( |$)"))
        << entry.name;
  }
  EXPECT_EQ(kUsage.substr(kUsage.find('\n') + 1),
            "To install, run ./install.sh from the release archive.\n");
}

TEST(StatusText, RoundsToTwoDigitsWithTiesToEven) {
  struct row {
    std::uint64_t total, available;
    std::string line;
  };
  // Amounts are bytes, divided by 1073741824. 134217728 gives exactly 0.125 and prints 0.12; one
  // byte more prints 0.13, a difference that single precision would lose. The total near the top
  // of 64 bits would turn negative in a signed type.
  const std::vector<row> rows = {
      {16710406144, 10113580032, "Total: 15.56 GiB | Available: 9.42 GiB"},
      // 0.125 and 0.375 GiB are exact halves: the even digit wins.
      {134217728, 402653184, "Total: 0.12 GiB | Available: 0.38 GiB"},
      {1073741824, 0, "Total: 1.00 GiB | Available: 0.00 GiB"},
      {18446744073709550592ULL, 5368709120, "Total: 17179869184.00 GiB | Available: 5.00 GiB"},
      // Just above a half rounds up.
      {134217729, 1, "Total: 0.13 GiB | Available: 0.00 GiB"},
  };
  // The two flags differ so that swapping them in the output would fail. The first string is
  // absent from the expected text, so status must not print it.
  localstate::settings cfg{"0123456789abcdef0123456789abcdef", "https://r.example/api/ram/report",
                           true, false};
  for (const auto& r : rows) {
    std::string text = statusText(cfg, {r.total, r.available});
    EXPECT_EQ(text, std::string("RAM Tormel v") + TORMEL_EXPECTED_VERSION +
                        "\nReporting: true | Start at login: false\n" + r.line +
                        "\nEndpoint: https://r.example/api/ram/report\n");
  }
}

TEST(LogTimestamp, HasDateTimeAndOneSpace) {
  std::string stamp = logTimestamp();
  // Ten characters of date, a space, eight of time and a space make 20. The indexing below relies
  // on this length, and only separators are checked, so the test holds at any hour and in any
  // zone.
  ASSERT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[4], '/');
  EXPECT_EQ(stamp[7], '/');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[16], ':');
  EXPECT_EQ(stamp[19], ' ');
}

TEST(FatalLine, EndsWithExactlyOneLineFeed) {
  struct row {
    std::string text, tail;
  };
  // A line feed is added only when the text does not end with one; those already there stay, so
  // "two\n\n" keeps both and an empty text gets one.
  const std::vector<row> rows = {
      {"$HOME is not defined", "$HOME is not defined\n"},
      {"local agent returned HTTP 400: Enable contribution first\n",
       "local agent returned HTTP 400: Enable contribution first\n"},
      {"two\n\n", "two\n\n"},
      {"", "\n"},
  };
  for (const auto& r : rows) {
    std::string line = fatalLine(r.text);
    // Skips the 20 characters of the timestamp; substr would throw if the line were shorter than
    // that.
    EXPECT_EQ(line.substr(20), r.tail);
    // A timestamp first, in the form of logTimestamp.
    EXPECT_THAT(line.substr(0, 20),
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
  }
}

}  // namespace
}  // namespace tormel
