// Runs the built executable with a temporary HOME and checks exit statuses,
// streams and exact texts of the dispatcher and the status command.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace tormel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;

const std::string kUsage =
    "RAM Tormel Linux: run | open | status | contribute on|off | send | uninstall | version\n"
    "To install, run ./install.sh from the release archive.\n";

// A fatal line: "YYYY/MM/DD hh:mm:ss " then the text and one line feed.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

ProcessResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{agentExecutable()};
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) {
    argv.push_back(arg);
  }
  return runProcess({argv, env, std::nullopt, std::chrono::milliseconds(20000)});
}

class CliProcess : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = minimalEnv(home.path());
  std::string settingsPath() const { return home / ".config/ram-tormel/settings.json"; }
};

TEST_F(CliProcess, VersionPrintsExactlyNameAndVersion) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version"}, {"--", "version"}, {"version", "extra", "words"}}) {
    auto result = run(args, env);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, std::string("RAM Tormel ") + TORMEL_EXPECTED_VERSION + "\n");
    EXPECT_EQ(result.err, "");
  }
  // version does not load the settings, so it creates nothing.
  EXPECT_FALSE(fileExists(home / ".config"));
}

TEST_F(CliProcess, UsageErrorsExitTwoWithUsageOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {"Status"},
      {"VERSION"},
      {""},
      {"-"},
      {"bogus"},
      {"contribute"},
      {"contribute", "ON"},
      {"contribute", "maybe"},
      {"contribute", "on", "now"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    auto result = run(args, env);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
  }
  // Nothing is saved by a refused contribute.
  EXPECT_FALSE(fileExists(settingsPath()));
}

TEST_F(CliProcess, OptionMessagesPrecedeUsage) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<row> rows = {
      {{"--version"}, 2, "flag provided but not defined: -version\n" + kUsage},
      {{"-x", "status"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + kUsage},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-help=1", "bogus"}, 0, kUsage},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    auto result = run(r.args, env);
    EXPECT_EQ(result.exitStatus, r.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, r.err);
  }
}

TEST_F(CliProcess, HelpWorksWithoutHome) {
  env.erase("HOME");
  for (const char* flag : {"-h", "--help"}) {
    auto result = run({flag}, env);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, kUsage);
  }
}

TEST_F(CliProcess, EveryCommandNeedsHome) {
  for (bool setButEmpty : {true, false}) {
    if (setButEmpty) {
      env["HOME"] = "";
    } else {
      env.erase("HOME");
    }
    // Other places to write to do not stand in for $HOME, and nothing is
    // written there.
    env["XDG_CONFIG_HOME"] = home / "cfg";
    env["XDG_STATE_HOME"] = home / "state";
    for (const char* command : {"version", "status", "bogus", "run"}) {
      SCOPED_TRACE(command);
      auto result = run({command}, env);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err, MatchesRegex(kStamp + "\\$HOME is not defined\n"));
    }
    EXPECT_FALSE(fileExists(home / "cfg"));
    EXPECT_FALSE(fileExists(home / "state"));
  }
}

TEST_F(CliProcess, FirstStatusCreatesSettingsAndPrintsFourLines) {
  auto result = run({}, env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out,
              MatchesRegex("RAM Tormel v1\\.0\\.0\n"
                           "Reporting: false \\| Start at login: false\n"
                           "Total: [0-9]+\\.[0-9]{2} GiB \\| Available: [0-9]+\\.[0-9]{2} GiB\n"
                           "Endpoint: https://[^ ]+/api/ram/report\n"));

  std::string text = readFile(settingsPath());
  EXPECT_THAT(text, MatchesRegex("\\{\n"
                                 "  \"device_id\": \"[0-9a-f]{32}\",\n"
                                 "  \"endpoint\": \"https://[^\"]+/api/ram/report\",\n"
                                 "  \"enabled\": false,\n"
                                 "  \"start_with_linux\": false\n"
                                 "\\}"));
  EXPECT_EQ(fileMode(settingsPath()), 0600);
  EXPECT_EQ(fileMode(home / ".config/ram-tormel"), 0700);

  // A second run, with words after the command, reads the same file and
  // leaves it as it was.
  auto again = run({"status", "ignored"}, env);
  EXPECT_EQ(again.exitStatus, 0);
  auto switches = [](const std::string& out) { return out.substr(0, out.find("Total")); };
  EXPECT_EQ(switches(again.out), switches(result.out));
  EXPECT_EQ(readFile(settingsPath()), text);
}

TEST_F(CliProcess, StatusShowsStoredSwitchesAndEndpoint) {
  writeFile(settingsPath(),
            "{\"device_id\": \"0123456789ABCDEF0123456789abcdef\", "
            "\"endpoint\": \"http://localhost:9/x\", \"Enabled\": true, "
            "\"START_WITH_LINUX\": true, \"extra\": [1, {\"a\": null}]}",
            0600);
  auto result = run({"status"}, env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_THAT(result.out, MatchesRegex("RAM Tormel v1\\.0\\.0\n"
                                       "Reporting: true \\| Start at login: true\n"
                                       "Total: .*\n"
                                       "Endpoint: http://localhost:9/x\n"));
}

TEST_F(CliProcess, BrokenSettingsFailAndStayUntouched) {
  struct row {
    std::string file;
    std::string ending;  // regex for the end of the fatal line
  };
  const std::vector<row> rows = {
      {"{\"device_id\": \"0123456789abcdef0123456789abcde\"}",
       "unexpected device ID length in settings; fix or reinstall"},
      {"null", "unexpected device ID length in settings; fix or reinstall"},
      {"", "invalid settings JSON: .+"},
      {"{\"device_id\": 5}", "invalid settings JSON: .+"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdef\"} x", "invalid settings JSON: .+"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdeg\"}", "invalid device ID: .+"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdef\", \"endpoint\": \"ftp://x/\"}",
       "HTTPS required \\(HTTP allowed only on localhost\\)"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdef\", \"endpoint\": \"https://u@x/\"}",
       "please enter a valid HTTPS reporting URL"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    writeFile(settingsPath(), r.file, 0600);
    for (const char* command : {"status", "run"}) {
      auto result = run({command}, env);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err, MatchesRegex(kStamp + r.ending + "\n"));
      EXPECT_EQ(readFile(settingsPath()), r.file);
    }
  }
  EXPECT_FALSE(fileExists(home / ".local/state/ram-tormel/session.json"));
}

// The dispatcher hands send, contribute and open to their operations: with
// no agent, send fails on the missing session file and writes no line of
// its own, contribute off saves the switch itself, and open prints the
// address of a session file and, without a display, the headless advice.
TEST_F(CliProcess, ClientCommandsWithoutAnAgent) {
  const std::string session = home / ".local/state/ram-tormel/session.json";
  auto sent = run({"send"}, env);
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_THAT(sent.err, MatchesRegex(kStamp + "open " + session + ": No such file or directory\n"));
  EXPECT_FALSE(fileExists(settingsPath()));

  auto off = run({"contribute", "off"}, env);
  EXPECT_EQ(off.exitStatus, 0) << off.err;
  EXPECT_EQ(off.out, "RAM reporting enabled: false\n");
  EXPECT_EQ(off.err, "");
  EXPECT_THAT(readFile(settingsPath()), ::testing::HasSubstr("\"enabled\": false"));

  // A listener of this user's behind the address; without a display open
  // never talks to it.
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port)) + "/?token=t";
  writeFile(session, "{\"url\": \"" + url + "\", \"token\": \"t\"}", 0600);
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  for (const char* ignored : {"", "extra"}) {
    std::vector<std::string> args{"open"};
    if (*ignored) {
      args.push_back(ignored);
    }
    auto opened = run(args, env);
    EXPECT_EQ(opened.exitStatus, 0) << opened.err;
    EXPECT_EQ(
        opened.out,
        "Settings: " + url +
            "\n"
            "On a headless Linux machine, use SSH port forwarding or run the CLI locally. Never "
            "expose the settings port publicly.\n");
    EXPECT_EQ(opened.err, "");
  }
  ::close(listener);
}

// The command-line tool must start like a small C program: only libc and the
// loader in its dynamic link (libcurl is opened by the agent when needed).
TEST(ExecutableLink, NeedsOnlyLibcAndTheLoader) {
  if (!targetEmulator().empty()) {
    // The machine's ldd cannot read another machine's executable; the
    // packaging check reads its dynamic section instead.
    GTEST_SKIP() << "cross build";
  }
  auto result = runProcess({{"/usr/bin/ldd", agentExecutable()},
                            minimalEnv(""),
                            std::nullopt,
                            std::chrono::milliseconds(20000)});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> libraries;
  std::regex name("^\\s*(\\S+)");
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, name)) {
      libraries.push_back(match[1]);
    }
  }
  EXPECT_THAT(libraries, ::testing::UnorderedElementsAre("linux-vdso.so.1", "libc.so.6",
                                                         "/lib64/ld-linux-x86-64.so.2"));
}

}  // namespace
}  // namespace tormel::testing
