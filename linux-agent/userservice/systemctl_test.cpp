/*
 * Checks the systemctl wrappers by running them against a shell script placed first on PATH and
 * then reading the files that script leaves in a temporary directory. The parameterized suites
 * cover the argument lists and the error texts; the single tests cover death by signal, the PATH
 * lookup and the descriptors the child receives. SetUp installs the script before a test body
 * runs, and behave must be called before the run whose outcome it sets.
 */
#include "userservice/systemctl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "scoped_path.h"
#include "testsupport.h"

namespace tormel::userservice {

namespace {

using testing::tempDir;

// A fake systemctl first on PATH: it appends its arguments (one per line,
// then a blank line) to "log", writes the targets of its stdout and stderr to
// "streams" and of all its descriptors to "fds", then prints the files "out"
// and "err" of its directory to stdout and stderr and exits with the code in
// "code" (0 when there is none).
class SystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system directories stay behind the fake's own because the script itself needs sh, cat
    // and readlink.
    path_.set(dir_.path() + ":/usr/bin:/bin");
    std::string fake = "d='" + dir_.path() + "'\n";
    // The order matters: arguments and streams are recorded and the output printed before the kill
    // and exit lines, so a run that dies or fails still leaves its traces. "log" grows with each
    // run, while "streams" and "fds" hold only the latest one.
    fake +=
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/log\"\n"
        "echo >> \"$d/log\"\n"
        // A second shell reads this one's streams, so that no redirection
        // of this shell shows in them.
        "d=\"$d\" p=$$ sh -c 'readlink /proc/$p/fd/1 /proc/$p/fd/2 > \"$d/streams\"'\n"
        "d=\"$d\" p=$$ sh -c 'for f in /proc/$p/fd/*; do echo \"${f##*/} $(readlink $f)\"; "
        "done > \"$d/fds\"'\n"
        "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
        "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
        "[ -f \"$d/kill\" ] && kill -KILL $$\n"
        "[ -f \"$d/code\" ] && exit \"$(cat \"$d/code\")\"\n"
        "exit 0\n";
    testing::writeFakeTool(dir_.path(), "systemctl", fake);
  }

  // Writes all three files each time, so a stream left at its default prints nothing. Death by
  // signal needs the "kill" file as well.
  void behave(int code, const std::string& out = "", const std::string& err = "") {
    testing::writeFile(dir_ / "code", std::to_string(code));
    testing::writeFile(dir_ / "out", out);
    testing::writeFile(dir_ / "err", err);
  }

  std::string log() { return testing::readFile(dir_ / "log"); }

  // Declared before path_ and so destroyed after it: the directory object outlives the PATH
  // setting that names it.
  tempDir dir_;
  testing::scopedPath path_;
};

struct commandCase {
  const char* name;
  unitCommand command;
  // One argument per line, each ending in a newline. The blank line that closes a logged run is
  // left out here and added by the test.
  std::string argv;  // as the fake logs it
};

// GoogleTest builds a new fixture object for each parameter, so no case sees the log of another
// and the test can compare the whole file.
class CommandLineTest : public SystemctlTest, public ::testing::WithParamInterface<commandCase> {};

TEST_P(CommandLineTest, RunsTheFixedArguments) {
  const commandCase& c = GetParam();
  EXPECT_TRUE(systemctlCaptured(c.command).ok());
  EXPECT_EQ(log(), c.argv + "\n");
  // The log is appended to, so the same record must now appear twice, which shows that both
  // wrappers send identical arguments.
  systemctlDiscarded(c.command);
  EXPECT_EQ(log(), c.argv + "\n" + c.argv + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLineTest,
    ::testing::Values(
        commandCase{"enable", unitCommand::enable, "--user\nenable\nram-tormel.service\n"},
        commandCase{"disable", unitCommand::disable, "--user\ndisable\nram-tormel.service\n"},
        commandCase{"start", unitCommand::start, "--user\nstart\nram-tormel.service\n"},
        commandCase{"stop", unitCommand::stop, "--user\nstop\nram-tormel.service\n"},
        commandCase{"daemon_reload", unitCommand::daemonReload, "--user\ndaemon-reload\n"}),
    [](const ::testing::TestParamInfo<commandCase>& param) {
      // This becomes part of the test's name, where GoogleTest accepts only letters, digits and
      // underscores; hence "daemon_reload" and not the hyphenated form.
      return std::string(param.param.name);
    });

struct outcomeCase {
  const char* name;
  int code;
  std::string out, err;
  bool fails;
  std::string want;  // the error's text when it fails
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the struct's raw bytes.
void PrintTo(const outcomeCase& c, std::ostream* out) {
  *out << c.name;
}

class OutcomeTest : public SystemctlTest, public ::testing::WithParamInterface<outcomeCase> {};

TEST_P(OutcomeTest, ReportsExitAndTrimmedOutput) {
  const outcomeCase& c = GetParam();
  behave(c.code, c.out, c.err);
  Status got = systemctlCaptured(unitCommand::disable);
  ASSERT_EQ(!got.ok(), c.fails);
  if (!got) {
    EXPECT_EQ(got.error().text, c.want);
  }
}

// The expected texts fix how output is joined: stdout, which the fake prints first, then stderr
// with nothing put between them, and only the ends of the whole are trimmed. In "inner_space_kept"
// the white space before "a" and after "c" goes, while the space, two newlines and space between
// "b" and "c" stay.
INSTANTIATE_TEST_SUITE_P(
    Exits, OutcomeTest,
    ::testing::Values(
        outcomeCase{"success_quiet", 0, "", "", false, ""},
        outcomeCase{"success_with_output", 0, "Created symlink.\n", "warning\n", false, ""},
        outcomeCase{"failure_on_stdout", 1, "Failed to disable unit.\n", "", true,
                    "exit status 1: Failed to disable unit."},
        outcomeCase{"failure_on_stderr", 1, "", "Failed to connect to bus: No medium found\n", true,
                    "exit status 1: Failed to connect to bus: No medium found"},
        outcomeCase{"both_streams_in_order", 5, "first\n", "second\n", true,
                    "exit status 5: first\nsecond"},
        outcomeCase{"inner_space_kept", 3, " \t\r\n a  b \n", "\n c\t\v\f\n\n", true,
                    "exit status 3: a  b \n\n c"},
        outcomeCase{"only_space", 4, " \n\t", "\r\n", true, "exit status 4: "},
        outcomeCase{"silent_failure", 255, "", "", true, "exit status 255: "}),
    [](const ::testing::TestParamInfo<outcomeCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(SystemctlTest, KilledBySignal) {
  behave(0, "dying\n");
  // The file's presence is enough. The script kills itself before its exit line, so the code 0
  // from behave is never used and the signal decides the result.
  testing::writeFile(dir_ / "kill", "");
  Status got = systemctlCaptured(unitCommand::stop);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "signal: killed: dying");
}

TEST_F(SystemctlTest, MissingSystemctl) {
  tempDir empty;
  // No system directories this time, so neither the fake nor a real systemctl can be found.
  path_.set(empty.path());
  Status got = systemctlCaptured(unitCommand::start);
  ASSERT_FALSE(got.ok());
  // The text ends in a colon and a space because a failed start is reported with empty output.
  EXPECT_EQ(got.error().text, "exec: \"systemctl\": executable file not found in $PATH: ");
  EXPECT_EQ(describe("agent is not running; could not start service", got.error()),
            "agent is not running; could not start service: exec: \"systemctl\": executable "
            "file not found in $PATH: ");
  // Nothing to run, nothing to report: not a word on this process's output,
  // which a child that failed to start would otherwise share.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  systemctlDiscarded(unitCommand::daemonReload);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(SystemctlTest, NonExecutableSystemctlIsSkipped) {
  tempDir other;
  // Mode 0644 lacks the execute bit. Were this file run anyway, it would exit 0 and the call would
  // succeed; status 2 shows that the search went on to the next directory.
  testing::writeFile(other / "systemctl", "#!/bin/sh\nexit 0\n", 0644);
  path_.set(other.path() + ":" + dir_.path() + ":/usr/bin:/bin");
  behave(2, "from the real one\n");
  Status got = systemctlCaptured(unitCommand::enable);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "exit status 2: from the real one");
}

TEST_F(SystemctlTest, CapturedStreamsArePiped) {
  EXPECT_TRUE(systemctlCaptured(unitCommand::enable).ok());
  std::string streams = testing::readFile(dir_ / "streams");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix of
  // the first line, the target of stdout.
  EXPECT_EQ(streams.rfind("pipe:", 0), 0u) << streams;
}

// systemctl gets the null device as stdin and no descriptor of ours above 2,
// even one opened without close-on-exec.
TEST_F(SystemctlTest, InheritsOnlyTheStandardDescriptors) {
  std::string marker = dir_ / "leak-marker";
  testing::writeFile(marker, "x");
  // Opened without O_CLOEXEC, and dup2 does not set that flag on its copy either, so both
  // descriptors would survive an exec unless they are closed or marked first.
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  // A number far above the low ones, so that closing just the next few after 2 would not pass.
  ASSERT_EQ(::dup2(leaked, 150), 150);
  for (bool captured : {true, false}) {
    if (captured) {
      EXPECT_TRUE(systemctlCaptured(unitCommand::stop).ok());
    } else {
      systemctlDiscarded(unitCommand::stop);
    }
    // Read again after each run, since the fake overwrites the file.
    std::istringstream lines(testing::readFile(dir_ / "fds"));
    std::map<int, std::string> seen;
    int fd = 0;
    std::string target;
    // A line such as "0 /dev/null" gives one number and one target. Extraction splits at white
    // space, so a target must not contain any.
    while (lines >> fd >> target) {
      seen[fd] = target;
    }
    // Indexing adds an empty entry when 0 is absent, so a closed stdin fails this comparison too.
    EXPECT_EQ(seen[0], "/dev/null");
    ASSERT_TRUE(seen.count(1) && seen.count(2));
    for (const auto& [number, where] : seen) {
      if (number > 2) {
        // Only the shell's own hold on its script.
        EXPECT_EQ(where, dir_ / "systemctl") << number;
      }
    }
  }
  ::close(leaked);
  ::close(150);
}

TEST_F(SystemctlTest, DiscardedOutputGoesNowhereAndFailureIsIgnored) {
  behave(1, "noise\n", "more noise\n");
  // The call returns nothing to check, so the log proves that the command ran and "streams" where
  // its output went.
  systemctlDiscarded(unitCommand::disable);
  EXPECT_EQ(testing::readFile(dir_ / "streams"), "/dev/null\n/dev/null\n");
  EXPECT_EQ(log(), "--user\ndisable\nram-tormel.service\n\n");
}

// describe starts no process, so this needs no fixture. It joins its two parts without looking at
// them: an empty phrase with the text ": " gives ": : ", and a newline inside the text is kept.
TEST(DescribeTest, PutsThePhraseBeforeTheFailure) {
  struct {
    const char* phrase;
    Error what;
    const char* want;
  } cases[] = {
      {"disable autostart", makeError("exit status 1: Failed to disable unit."),
       "disable autostart: exit status 1: Failed to disable unit."},
      {"stop service", makeError("exit status 5: "), "stop service: exit status 5: "},
      {"Autostart setting failed", makeError("signal: killed: a\nb"),
       "Autostart setting failed: signal: killed: a\nb"},
      {"", makeError(": "), ": : "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.phrase, c.what), c.want);
  }
}

}  // namespace
}  // namespace tormel::userservice
