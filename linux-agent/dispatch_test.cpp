/*
 * Checks the pure text and parsing helpers behind the command line by comparing their return
 * values with literal expectations, so no command runs and no output stream is captured. Three of
 * the tests walk a table of inputs, and the timestamp test looks at one live value. Since the
 * clock is real, timestamps are matched by shape and position, never by value.
 */
#include "dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tormel {
namespace {

// When exitStatus is -1 just words is compared; otherwise just exitStatus and message are, so the
// unused side of a row stays empty.
struct optionCase {
  std::vector<std::string> args;
  int exitStatus;                  // -1: parsing goes on to a command
  std::string message;             // what precedes the usage text on an early exit
  std::vector<std::string> words;  // the command word and its arguments otherwise
};

TEST(ParseOptions, FollowsTheFlagRules) {
  // Two rows traced: "-x=a=b" loses its dash, is cut at the first "=" after the name's first
  // character, and is reported as "-x"; "---x" loses two dashes, and the "-" still in front makes
  // it bad syntax. A lone "-" is too short to be an option and stays a word.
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
    std::string shown;
    for (const auto& a : c.args) {
      shown += "[" + a + "]";
    }
    // The brackets tell an empty argument, shown as "[]", from no arguments at all, shown as
    // nothing.
    SCOPED_TRACE(shown);
    auto parsed = parseOptions(c.args);
    if (c.exitStatus < 0) {
      // ASSERT rather than EXPECT: std::get on the wrong alternative would throw. A mismatch here
      // also skips the remaining rows.
      ASSERT_TRUE(std::holds_alternative<parsedArgs>(parsed));
      EXPECT_EQ(std::get<parsedArgs>(parsed).words, c.words);
    } else {
      ASSERT_TRUE(std::holds_alternative<earlyExit>(parsed));
      EXPECT_EQ(std::get<earlyExit>(parsed).status, c.exitStatus);
      EXPECT_EQ(std::get<earlyExit>(parsed).message, c.message);
    }
  }
}

TEST(StatusText, RoundsToTwoDigitsWithTiesToEven) {
  struct row {
    std::uint64_t total, available;
    std::string line;
  };
  // The largest total is 2^64 - 1024, which becomes 2^64 as a double; divided by 2^30 that is
  // 2^34, or 17179869184.00.
  const std::vector<row> rows = {
      {16710406144, 10113580032, "Total: 15.56 GiB | Available: 9.42 GiB"},
      // 0.125 and 0.375 GiB are exact halves: the even digit wins.
      {134217728, 402653184, "Total: 0.12 GiB | Available: 0.38 GiB"},
      {1073741824, 0, "Total: 1.00 GiB | Available: 0.00 GiB"},
      {18446744073709550592ULL, 5368709120, "Total: 17179869184.00 GiB | Available: 5.00 GiB"},
      // Just above a half rounds up.
      {134217729, 1, "Total: 0.13 GiB | Available: 0.00 GiB"},
  };
  // The two flags differ, so printing them in swapped order would fail the comparison.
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
  // Ten characters of date, a space, eight of time and a space make 20; the indexing below relies
  // on that length.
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
  // Just the last character decides: "two\n\n" keeps both line feeds, while an empty text leaves
  // the timestamp's space last and so gains one.
  const std::vector<row> rows = {
      {"$HOME is not defined", "$HOME is not defined\n"},
      {"local agent returned HTTP 400: Enable contribution first\n",
       "local agent returned HTTP 400: Enable contribution first\n"},
      {"two\n\n", "two\n\n"},
      {"", "\n"},
  };
  for (const auto& r : rows) {
    std::string line = fatalLine(r.text);
    // The text starts at offset 20, right after the fixed-width timestamp.
    EXPECT_EQ(line.substr(20), r.tail);
    // A timestamp first, in the form of logTimestamp.
    EXPECT_THAT(line.substr(0, 20),
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
  }
}

}  // namespace
}  // namespace tormel
