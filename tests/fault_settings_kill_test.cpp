// The two writers of settings.json in the real executable, killed with
// SIGKILL at random moments: `contribute on|off` with no agent running, and
// the agent's POST /api/settings. Whatever the moment, the file must hold
// either the old or the new document, whole, with the device identifier.

#include "fault_support.h"
#include "test_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tormel::testing {
namespace {

const std::string kDevice = "00112233445566778899aabbccddeeff";
constexpr int kRounds = 500;

std::string document(bool enabled, const std::string& endpoint) {
  return "{\n  \"device_id\": \"" + kDevice + "\",\n  \"endpoint\": \"" + endpoint +
         "\",\n  \"enabled\": " + (enabled ? "true" : "false") +
         ",\n  \"start_with_linux\": false\n}";
}

using microseconds = std::chrono::microseconds;

microseconds median(std::vector<microseconds> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Counts what the kills left behind, round by round.
class killRounds {
 public:
  explicit killRounds(const agentHome& user) : user_(user), random_(std::random_device{}()) {}

  // A delay in [0, span]: from before the writer has started to after it
  // has normally finished.
  microseconds delay(microseconds span) {
    return microseconds(std::uniform_int_distribution<long>(0, span.count())(random_));
  }

  // Checks the file after one round; true when it changed to next.
  bool check(int round, const std::string& previous, const std::string& next, bool killed) {
    std::string text = fileExists(user_.settingsFile()) ? readFile(user_.settingsFile()) : "";
    bool isOld = text == previous;
    bool isNew = text == next;
    EXPECT_TRUE(isOld || isNew) << "round " << round << ": settings.json is\n" << text;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.value("device_id", "") == kDevice)
        << "round " << round << ": device identifier lost in\n"
        << text;
    EXPECT_EQ(fileMode(user_.settingsFile()), 0600) << "round " << round;
    if (!killed) {
      EXPECT_TRUE(isNew) << "round " << round << ": a writer that finished left the old file";
    } else if (isOld) {
      ++killedOld_;
    } else {
      ++killedNew_;
    }
    return isNew;
  }

  // The temporary files the kills left beside settings.json; each may only
  // hold a beginning of a document that was being written.
  std::size_t leftovers(const std::vector<std::string>& documents) const {
    std::size_t count = 0, empty = 0, whole = 0;
    for (const auto& name : listDir(user_.configDir())) {
      if (name.rfind(".ram-tormel-", 0) != 0) {
        continue;
      }
      ++count;
      std::string text = readFile(user_.configDir() + "/" + name);
      empty += text.empty() ? 1 : 0;
      whole += std::find(documents.begin(), documents.end(), text) != documents.end() ? 1 : 0;
      bool prefix = std::any_of(documents.begin(), documents.end(), [&](const std::string& doc) {
        return doc.compare(0, text.size(), text) == 0 && text.size() <= doc.size();
      });
      EXPECT_TRUE(prefix) << name << " holds\n" << text;
    }
    std::cout << "temporary files left: " << empty << " empty, " << whole << " whole, "
              << count - empty - whole << " partial\n";
    return count;
  }

  // Kills must have landed on both sides of the rename, or the loop showed
  // nothing.
  void expectKillsOnBothSides(std::size_t leftoverFiles) const {
    std::cout << "killed before the rename: " << killedOld_ << ", after it: " << killedNew_
              << ", leftover temporary files: " << leftoverFiles << "\n";
    EXPECT_GT(killedOld_, 0);
    EXPECT_GT(killedNew_, 0);
  }

 private:
  const agentHome& user_;
  std::mt19937 random_;
  int killedOld_ = 0;
  int killedNew_ = 0;
};

TEST(FaultSettingsKill, ContributeWithoutAgentKilledAtRandomLeavesOldOrNewFile) {
  agentHome user;
  // Fast: "on" starts the service through this after its write.
  writeFakeTool(user.bin, "systemctl", "exit 0\n");
  const std::string endpoint = "https://reports.example/api/ram/report";
  user.writeSettings(false, false, endpoint);
  const std::string documents[] = {document(false, endpoint), document(true, endpoint)};

  auto contribute = [&](bool on, int round) {
    return std::make_unique<backgroundProcess>(
        std::vector<std::string>{agentExecutable(), "contribute", on ? "on" : "off"}, user.env,
        user.home / "contribute.out", user.home / ("contribute-" + std::to_string(round) + ".err"));
  };

  // How long a whole run takes here, from start to exit.
  bool enabled = false;
  std::vector<microseconds> runs;
  for (int i = 0; i < 10; ++i) {
    auto began = steady::now();
    auto writer = contribute(!enabled, -1);
    ASSERT_EQ(writer->waitExit(10s), 0) << writer->err();
    runs.push_back(std::chrono::duration_cast<microseconds>(steady::now() - began));
    enabled = !enabled;
    ASSERT_EQ(readFile(user.settingsFile()), documents[enabled]);
  }
  microseconds span = median(runs);
  std::cout << "a whole contribute run: " << span.count() << " us\n";

  killRounds rounds(user);
  for (int round = 0; round < kRounds; ++round) {
    auto writer = contribute(!enabled, round);
    std::this_thread::sleep_for(rounds.delay(span));
    bool killed = writer->signal(SIGKILL);
    auto status = writer->waitExit(10s);
    ASSERT_TRUE(status) << "round " << round;
    killed = killed && *status == 128 + SIGKILL;
    if (!killed) {
      EXPECT_EQ(*status, 0) << "round " << round << ": " << writer->err();
    }
    if (rounds.check(round, documents[enabled], documents[!enabled], killed)) {
      enabled = !enabled;
    }
    ::unlink((user.home / ("contribute-" + std::to_string(round) + ".err")).c_str());
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  rounds.expectKillsOnBothSides(rounds.leftovers({documents[0], documents[1]}));
}

TEST(FaultSettingsKill, AgentKilledDuringSettingsChangeLeavesOldOrNewFile) {
  agentHome user;
  // Two loopback endpoints with reporting off: no attempt, no systemctl.
  const std::string endpoints[] = {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"};
  user.writeSettings(false, false, endpoints[0]);
  const std::string documents[] = {document(false, endpoints[0]), document(false, endpoints[1])};
  int current = 0;
  std::string lastToken;

  auto startAgent = [&]() -> std::pair<std::unique_ptr<backgroundProcess>, sessionRecord> {
    auto agent = user.start();
    auto session = user.waitSession(10s, lastToken);
    if (!session) {
      ADD_FAILURE() << "agent did not start: " << agent->err();
      return {std::move(agent), sessionRecord{}};
    }
    lastToken = session->token;
    return {std::move(agent), *session};
  };
  auto changeRequest = [&](int to, const sessionRecord& session) {
    return buildRequest("POST", "/api/settings",
                        {{kTokenHeader, session.token}, {"Content-Type", "application/json"}},
                        settingsBody(false, false, endpoints[to]));
  };

  // How long the agent takes from the request's sending to its answer.
  std::vector<microseconds> answers;
  {
    auto [agent, session] = startAgent();
    ASSERT_NE(session.port, 0);
    for (int i = 0; i < 10; ++i) {
      loopbackConnection connection(session.port);
      auto began = steady::now();
      ASSERT_TRUE(connection.send(changeRequest(1 - current, session)));
      auto answer = connection.readAnswer(5s);
      answers.push_back(std::chrono::duration_cast<microseconds>(steady::now() - began));
      ASSERT_TRUE(answer && answer->status == 200);
      current = 1 - current;
      ASSERT_EQ(readFile(user.settingsFile()), documents[current]);
    }
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->waitExit(5s), 0);
  }
  microseconds span = median(answers);
  std::cout << "a settings change's answer: " << span.count() << " us\n";

  killRounds rounds(user);
  for (int round = 0; round < kRounds; ++round) {
    auto [agent, session] = startAgent();
    ASSERT_NE(session.port, 0) << "round " << round;
    loopbackConnection connection(session.port);
    ASSERT_TRUE(connection.send(changeRequest(1 - current, session)));
    std::this_thread::sleep_for(rounds.delay(span));
    ASSERT_TRUE(agent->signal(SIGKILL));
    ASSERT_EQ(agent->waitExit(10s), 128 + SIGKILL) << "round " << round;
    if (rounds.check(round, documents[current], documents[1 - current], true)) {
      current = 1 - current;
    }
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  rounds.expectKillsOnBothSides(rounds.leftovers({documents[0], documents[1]}));
}

// The order of a settings write's flushes, as the kernel sees them: the
// new file's data reaches the disk before the rename makes it the settings
// file, and the directory after it, so that a crash at any moment leaves
// the old file or the new one. `status` writes the settings when they are
// missing.
TEST(SettingsFlushOrder, TemporaryFileThenRenameThenDirectory) {
  const std::string strace = findProgram("strace");
  if (strace.empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  agentHome user;
  const std::string traceFile = user.home / "trace";
  processOptions traced;
  traced.args = {
      strace, "-f", "-y", "-o", traceFile, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"};
  for (const std::string& word : targetCommand({agentExecutable(), "status"})) {
    traced.args.push_back(word);
  }
  traced.env = user.env;
#if defined(__SANITIZE_ADDRESS__)
  // The leak check cannot run under ptrace; the other tests have it.
  traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  processResult result = runProcess(traced);
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  // Each call on the settings' folder, with the names put in words.
  const std::string dir = user.configDir();
  auto named = [&](const std::string& path) -> std::string {
    if (path == dir) {
      return "folder";
    }
    if (path == user.settingsFile()) {
      return "settings";
    }
    if (path.starts_with(dir + "/.ram-tormel-")) {
      return "temporary";
    }
    return "";
  };
  const std::regex flush(R"((fsync|fdatasync)\([0-9]+<([^>]*)>\) = 0)");
  const std::regex rename(
      R"re(rename(?:at2?)?\((?:[^"]*, )?"([^"]+)", (?:[^"]*, )?"([^"]+)".*\) = 0)re");
  std::vector<std::string> calls;
  std::istringstream lines(readFile(traceFile));
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, flush) && !named(match[2]).empty()) {
      calls.push_back("flush " + named(match[2]));
    } else if (std::regex_search(line, match, rename) && !named(match[1]).empty()) {
      calls.push_back("rename " + named(match[1]) + " to " + named(match[2]));
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"flush temporary", "rename temporary to settings",
                                             "flush folder"}))
      << readFile(traceFile);
  EXPECT_TRUE(fileExists(user.settingsFile()));
}

}  // namespace
}  // namespace tormel::testing
