// Runs the built executable with a temporary HOME and checks exit statuses,
// streams and exact texts of the dispatcher and the status command.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "fake_tools.h"
#include "test_servers.h"
#include "testsupport.h"

namespace tormel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;

const std::string kUsage =
    "RAM Tormel Linux: run | open | status | preview | history [--json] | contribute on|off | "
    "send [--wait] | uninstall | version | help [COMMAND]\n"
    "To install, run ./install.sh from the release archive.\n";

// A fatal line: "YYYY/MM/DD hh:mm:ss " then the text and one line feed.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

processResult run(const std::vector<std::string>& args,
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
  tempDir home;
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
      {"help", "nosuch"},
      {"help", "Status"},
      {"help", ""},
      {"help", "a", "b"},
      {"help", "status", "version"},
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
      // Before the command a help option keeps to the usage text.
      {{"-h", "status"}, 0, kUsage},
      {{"--help", "help"}, 0, kUsage},
      {{"-h", "uninstall"}, 0, kUsage},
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
  const command& status = *findCommand(commandTable(), "status");
  struct row {
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;
  };
  const std::vector<row> rows = {
      {{"help"}, 0, overviewText(commandTable()), ""},
      {{"help", "status"}, 0, helpText(status), ""},
      {{"status", "--help"}, 0, helpText(status), ""},
      {{"uninstall", "-h"}, 0, helpText(*findCommand(commandTable(), "uninstall")), ""},
      // A misused help is a usage error, not a want of a home.
      {{"help", "nosuch"}, 2, "", kUsage},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto result = run(r.args, env);
    EXPECT_EQ(result.exitStatus, r.exitStatus);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
  }
}

// Every entry under dir with its type and content, to show that nothing
// was made, changed or removed.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    tree[path] = entry.is_regular_file() ? "file " + readFile(path) : "dir";
  }
  return tree;
}

// Every help form of every command of the dispatch table prints that
// command's help text and runs nothing, not even the commands that act at
// once: the command with a help option in each spelling, with a value too,
// last or right after the command, also beside a word the command would act
// on; and help with the command's name. Every file of an installed program
// is in place, a fake systemctl logs any call and the session file names a
// listener of the test's own, which would see any request.
TEST_F(CliProcess, EveryHelpFormOfEveryCommandPrintsItsTextAndDoesNothingElse) {
  const std::string bin = home / "fakebin";
  writeFakeSystemctl(bin);
  env["PATH"] = bin + ":" + env["PATH"];
  writeFile(settingsPath(),
            "{\n  \"device_id\": \"00112233445566778899aabbccddeeff\",\n  \"endpoint\": "
            "\"http://127.0.0.1:9/api/ram/report\",\n  \"enabled\": false,\n  "
            "\"start_with_linux\": false\n}",
            0600);
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  ASSERT_NE(portOf(listener), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(portOf(listener)) + "/?token=t";
  writeFile(home / ".local/state/ram-tormel/session.json",
            "{\"url\": \"" + url + "\", \"token\": \"t\"}", 0600);
  writeFile(home / ".local/bin/ram-tormel", "binary", 0755);
  writeFile(home / ".config/systemd/user/ram-tormel.service", "[Service]\n", 0644);
  const auto before = treeOf(home.path());

  for (const command& entry : commandTable()) {
    const std::string name(entry.name);
    std::vector<std::vector<std::string>> forms = {{"help", name}};
    std::vector<std::string> acting = {name};
    if (!entry.words.empty()) {
      acting.emplace_back(entry.words.front().word);
    }
    for (const std::vector<std::string>& words : {std::vector<std::string>{name}, acting}) {
      for (const char* help : {"-h", "--help", "-help", "--h", "-h=1", "--help=", "--help=no"}) {
        for (bool last : {true, false}) {
          std::vector<std::string> args = words;
          args.insert(last ? args.end() : args.begin() + 1, help);
          forms.push_back(args);
        }
      }
    }
    const std::string text = helpText(entry);
    ASSERT_THAT(text, ::testing::StartsWith("Usage: ram-tormel " + std::string(entry.synopsis)));
    for (const auto& args : forms) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto result = run(args, env);
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.out, text);
      EXPECT_EQ(result.err, "");
    }
  }
  auto overview = run({"help"}, env);
  EXPECT_EQ(overview.exitStatus, 0);
  EXPECT_EQ(overview.out, overviewText(commandTable()));
  EXPECT_EQ(overview.err, "");

  EXPECT_EQ(treeOf(home.path()), before);
  EXPECT_FALSE(fileExists(bin + "/log"));
  // No connection ever reached the listener.
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
}

// The overview names every command with its words and its summary, one
// line each, and creates nothing.
TEST_F(CliProcess, HelpAloneListsEveryCommand) {
  auto result = run({"help"}, env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    lines.push_back(line);
  }
  for (const command& entry : commandTable()) {
    const std::string start = "  " + std::string(entry.synopsis) + " ";
    const std::string summary(entry.summary);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(start) && line.ends_with(summary) &&
             line.size() >= start.size() + summary.size() &&
             line.find_first_not_of(' ', start.size()) == line.size() - summary.size();
    })) << entry.name;
  }
  EXPECT_FALSE(fileExists(home / ".config"));
  EXPECT_FALSE(fileExists(home / ".local"));
}

// The commands that act at once for good refuse further words; the others
// keep ignoring them.
TEST_F(CliProcess, UninstallAndSendRefuseFurtherWords) {
  const std::string bin = home / "fakebin";
  writeFakeSystemctl(bin);
  env["PATH"] = bin + ":" + env["PATH"];
  writeFile(home / ".local/bin/ram-tormel", "binary", 0755);
  const auto before = treeOf(home.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"uninstall", "extra"}, {"send", "extra"}, {"uninstall", "now", "-x"}, {"send", "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto result = run(args, env);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
  }
  EXPECT_EQ(treeOf(home.path()), before);
  EXPECT_FALSE(fileExists(bin + "/log"));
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

TEST_F(CliProcess, FirstStatusCreatesSettingsAndPrintsItsLines) {
  auto result = run({}, env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out,
              MatchesRegex("RAM Tormel v1\\.0\\.0\n"
                           "Reporting: false \\| Start at login: false\n"
                           "Total: [0-9]+\\.[0-9]{2} GiB \\| Available: [0-9]+\\.[0-9]{2} GiB\n"
                           "Endpoint: https://[^ ]+/api/ram/report\n"
                           "Agent: not running\n"));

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
                                       "Endpoint: http://localhost:9/x\n"
                                       "Agent: not running\n"));
}

// trust.pem is shown, never a reason to fail: a file that reports cannot
// use is named with its reason, and the command goes on.
TEST_F(CliProcess, StatusAndPreviewEndWithTheLineOfTheTrustFile) {
  auto made = makeCertificates(home.path(), {});
  ASSERT_TRUE(made);
  const std::string ca = readFile(made->caFile);
  const std::string trust = home / ".config/ram-tormel/trust.pem";
  writeFile(settingsPath(),
            "{\"device_id\": \"0123456789abcdef0123456789abcdef\", "
            "\"endpoint\": \"https://reports.example/api/ram/report\"}",
            0600);
  const std::string fourLines =
      "RAM Tormel v1\\.0\\.0\n"
      "Reporting: false \\| Start at login: false\n"
      "Total: [0-9]+\\.[0-9]{2} GiB \\| Available: [0-9]+\\.[0-9]{2} GiB\n"
      "Endpoint: https://reports\\.example/api/ram/report\n";
  const std::string previewLines =
      "\\{\"device_id\":\"0123456789abcdef0123456789abcdef\",[^\n]*\\}\n"
      "Endpoint: https://reports\\.example/api/ram/report\n"
      "Reporting: false\n";
  struct row {
    const char* name;
    std::string text;  // nothing written when empty
    int mode;
    std::string line;  // "" for none
  };
  const std::vector<row> rows = {
      {"no file", "", 0600, ""},
      {"one certificate", ca, 0600, "Also trusting: " + trust + " (1 certificate)\n"},
      {"three", ca + ca + ca, 0600, "Also trusting: " + trust + " (3 certificates)\n"},
      {"open to others", ca, 0666, "Also trusting: " + trust + " is writable by other users\n"},
      {"broken", "-----END CERTIFICATE-----\n", 0600,
       "Also trusting: " + trust + ": line 1: END without its BEGIN CERTIFICATE\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove(trust.c_str());
    if (!r.text.empty()) {
      writeFile(trust, r.text, r.mode);
      ASSERT_EQ(::chmod(trust.c_str(), static_cast<mode_t>(r.mode)), 0);
    }
    auto status = run({"status"}, env);
    ASSERT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_EQ(status.err, "");
    // The trust line stands between the four lines and the agent's.
    const std::string agentLine = "Agent: not running\n";
    ASSERT_TRUE(status.out.ends_with(agentLine)) << status.out;
    const std::string lines = status.out.substr(0, status.out.size() - agentLine.size());
    ASSERT_GE(lines.size(), r.line.size());
    const std::string head = lines.substr(0, lines.size() - r.line.size());
    EXPECT_THAT(head, MatchesRegex(fourLines));
    EXPECT_EQ(lines.substr(head.size()), r.line);

    auto preview = run({"preview"}, env);
    ASSERT_EQ(preview.exitStatus, 0) << preview.err;
    ASSERT_GE(preview.out.size(), r.line.size());
    const std::string body = preview.out.substr(0, preview.out.size() - r.line.size());
    EXPECT_THAT(body, MatchesRegex(previewLines));
    EXPECT_EQ(preview.out.substr(body.size()), r.line);
  }
}

TEST_F(CliProcess, BrokenSettingsFailAndStayUntouched) {
  struct row {
    std::string file;
    std::string ending;  // regex for the end of the fatal line
  };
  // Every message names the file.
  const std::string file = settingsPath();
  const std::string advice = "; delete the file to make a new one, or fix device_id";
  const std::vector<row> rows = {
      {"{\"device_id\": \"0123456789abcdef0123456789abcde\"}",
       "unexpected device ID length in settings " + file + advice},
      {"null", "unexpected device ID length in settings " + file + advice},
      {"", "invalid settings JSON in " + file + ": .+"},
      {"{\"device_id\": 5}", "invalid settings JSON in " + file + ": .+"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdef\"} x",
       "invalid settings JSON in " + file + ": .+"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdeg\"}",
       "invalid device ID in " + file + ": .+" + advice},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdef\", \"endpoint\": \"ftp://x/\"}",
       "invalid endpoint in " + file + ": HTTPS required \\(HTTP allowed only on localhost\\)"},
      {"{\"device_id\": \"0123456789abcdef0123456789abcdef\", \"endpoint\": \"https://u@x/\"}",
       "invalid endpoint in " + file + ": please enter a valid HTTPS reporting URL"},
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

// preview --json prints the body alone, one line of compact JSON, so that a
// pipe into a JSON tool takes it whole; other further words stay ignored.
TEST_F(CliProcess, PreviewJsonPrintsOnlyTheBodyForAPipe) {
  writeFile(settingsPath(),
            "{\"device_id\": \"00112233445566778899aabbccddeeff\", \"endpoint\": "
            "\"http://127.0.0.1:9/r\", \"enabled\": true, \"start_with_linux\": false}",
            0600);
  const std::string body =
      "\\{\"device_id\":\"00112233445566778899aabbccddeeff\",\"total_bytes\":[0-9]+,"
      "\"available_bytes\":[0-9]+,\"reported_at\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
      "[0-9]{2}Z\"\\}";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"preview", "--json"}, {"preview", "ignored", "--json"}, {"preview", "--json", "-x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto result = run(args, env);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, MatchesRegex(body + "\n"));
    const auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << result.out;
    EXPECT_EQ(parsed.size(), 4u);
  }
  // Without it, the body and then the endpoint and the switch, as before.
  auto text = run({"preview", "--json=1"}, env);
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_THAT(text.out,
              MatchesRegex(body + "\nEndpoint: http://127\\.0\\.0\\.1:9/r\nReporting: true\n"));

  // The pipe as a user writes it. Under an emulator the shell runs the
  // program through it, as the tests do.
  const std::string pipe =
      shellCommand({agentExecutable(), "preview", "--json"}) + " | python3 -m json.tool";
  auto piped = runProcess({{"/bin/sh", "-c", "command -v python3 >/dev/null || exit 77; " + pipe},
                           env,
                           std::nullopt,
                           std::chrono::milliseconds(20000)});
  if (piped.exitStatus == 77) {
    GTEST_SKIP() << "no python3 on PATH";
  }
  EXPECT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_THAT(piped.out,
              ::testing::HasSubstr("\"device_id\": \"00112233445566778899aabbccddeeff\",\n"));
}

// A history without records says so to a person, and gives a pipe nothing.
TEST_F(CliProcess, HistoryWithoutRecordsSaysSoAndItsJsonIsEmpty) {
  const std::string file = home / ".local/state/ram-tormel/history.jsonl";
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "empty file" : "no file");
    if (exists) {
      writeFile(file, "", 0600);
    }
    auto lines = run({"history"}, env);
    EXPECT_EQ(lines.exitStatus, 0) << lines.err;
    EXPECT_EQ(lines.out, "No reports yet.\n");
    EXPECT_EQ(lines.err, "");
    auto stored = run({"history", "--json"}, env);
    EXPECT_EQ(stored.exitStatus, 0) << stored.err;
    EXPECT_EQ(stored.out, "");
    EXPECT_EQ(stored.err, "");
    EXPECT_EQ(fileExists(file), exists);
  }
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
  EXPECT_THAT(sent.err, MatchesRegex(kStamp + "open " + session +
                                     ": No such file or directory; the agent is not running: "
                                     "start it with ram-tormel open\n"));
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
  ASSERT_NE(portOf(listener), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(portOf(listener)) + "/?token=t";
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

// Everything under root, one line per entry: path, kind, mode, owner, size,
// modification time and, for a file, its content.
std::string treeState(const std::string& root) {
  std::ostringstream state;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) {
      continue;
    }
    state << it->path().string() << " " << std::oct << info.st_mode << std::dec << " "
          << info.st_uid << " " << info.st_size << " " << info.st_mtim.tv_sec << "."
          << info.st_mtim.tv_nsec;
    if (S_ISREG(info.st_mode)) {
      state << " " << readFile(it->path());
    }
    state << "\n";
  }
  return state.str();
}

// Another account (no account on a test machine has this uid) or a
// directory open to others: every command that would read or write the
// program's files stops before it does, with the place named.
TEST_F(CliProcess, AForeignOrOpenDirectoryStopsEveryCommandBeforeItTouchesAnything) {
  constexpr uid_t kOtherUid = 64124;
  const std::string configDir = home / ".config/ram-tormel";
  const std::string stateDir = home / ".local/state/ram-tormel";
  const std::string shared = home / "shared";
  struct spoilCase {
    std::string name;
    bool needsRoot;
    std::function<std::string()> spoil;  // gives the path and the text expected
  };
  auto makeOwnState = [&] {
    ASSERT_EQ(run({"status"}, env).exitStatus, 0);
    std::filesystem::create_directories(stateDir);
    ::chmod(stateDir.c_str(), 0700);
  };
  const std::vector<spoilCase> cases = {
      // Another account made ram-tormel/ first in a directory open to all
      // and put its own settings there: reporting on, to its endpoint.
      {"foreign_config_dir", true,
       [&] {
         std::filesystem::create_directories(shared + "/ram-tormel");
         ::chmod(shared.c_str(), 01777);
         writeFile(shared + "/ram-tormel/settings.json",
                   "{\"device_id\": \"0123456789abcdef0123456789abcdef\", \"endpoint\": "
                   "\"https://elsewhere.example/r\", \"enabled\": true, "
                   "\"start_with_linux\": false}",
                   0644);
         ::chown((shared + "/ram-tormel/settings.json").c_str(), kOtherUid, kOtherUid);
         ::chown((shared + "/ram-tormel").c_str(), kOtherUid, kOtherUid);
         ::chmod((shared + "/ram-tormel").c_str(), 0755);
         env["XDG_CONFIG_HOME"] = shared;
         return shared + "/ram-tormel is not owned by this user";
       }},
      {"config_dir_open_to_others", false,
       [&] {
         makeOwnState();
         ::chmod(configDir.c_str(), 0777);
         return configDir + " is writable by other users";
       }},
      {"foreign_state_dir", true,
       [&] {
         makeOwnState();
         ::chown(stateDir.c_str(), kOtherUid, kOtherUid);
         return stateDir + " is not owned by this user";
       }},
      {"state_dir_open_to_group", false,
       [&] {
         makeOwnState();
         ::chmod(stateDir.c_str(), 0770);
         return stateDir + " is writable by other users";
       }},
      {"settings_open_to_others", false,
       [&] {
         makeOwnState();
         ::chmod(settingsPath().c_str(), 0666);
         return settingsPath() + " is writable by other users";
       }},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"status"},    {"run"}, {"open"}, {"send"}, {"contribute", "on"}, {"contribute", "off"},
      {"uninstall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a directory to another account
    }
    std::filesystem::remove_all(home.path());
    std::filesystem::create_directories(home.path());
    ::chmod(home.path().c_str(), 0700);
    env = minimalEnv(home.path());
    const std::string expected = c.spoil();
    const std::string before = treeState(home.path());
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
      auto result = run(command, env);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err, EndsWith(" " + expected + "\n"));
      EXPECT_THAT(result.err, MatchesRegex(kStamp + ".*"));
      EXPECT_EQ(treeState(home.path()), before);
    }
    // version touches none of the program's files.
    EXPECT_EQ(run({"version"}, env).exitStatus, 0);
  }
}

// The directories that hold the program's own are not judged: in one open
// to all, the program makes its own, closed to others.
TEST_F(CliProcess, AnOpenParentGetsADirectoryOfTheUsersOwn) {
  const std::string shared = home / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  env["XDG_CONFIG_HOME"] = shared;
  auto result = run({"status"}, env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  struct stat info {};
  ASSERT_EQ(::stat((shared + "/ram-tormel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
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
