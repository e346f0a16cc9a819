// What a running `ram-tormel run` records of its report attempts and shows
// of the report to come, against the local report sink, and the commands
// that read the same from the files.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent_harness.h"

namespace tormel::testing {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string kDevice = "00112233445566778899aabbccddeeff";

std::string settingsBody(bool enabled, const std::string& endpoint) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") +
         ",\"start_with_linux\":false,\"endpoint\":\"" + endpoint + "\"}";
}

// The whole lines of a file, without their line feeds.
std::vector<std::string> linesOf(const std::string& file) {
  std::vector<std::string> lines;
  if (!fileExists(file)) {
    return lines;
  }
  const std::string text = readFile(file);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

class AgentHistory : public ::testing::Test {
 protected:
  std::string historyFile() const { return user.stateDir() + "/history.jsonl"; }

  void startAgent(bool enabled, const std::string& endpoint) {
    user.writeSettings(enabled, false, endpoint);
    process = user.start();
    auto found = user.waitSession();
    ASSERT_TRUE(found) << process->err();
    session = *found;
  }

  json getJSON(const std::string& path) {
    auto answer = apiCall(session, "GET", path);
    EXPECT_TRUE(answer);
    if (!answer) {
      return json();
    }
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  ProcessResult command(const std::vector<std::string>& words) {
    std::vector<std::string> args = {agentExecutable()};
    args.insert(args.end(), words.begin(), words.end());
    return runProcess({args, user.env, std::nullopt, 20s});
  }

  TempDir sinkDir;
  reportSink sink{sinkDir};
  agentHome user;
  std::unique_ptr<backgroundProcess> process;
  sessionRecord session;
};

TEST_F(AgentHistory, EachAttemptIsOneRecordOfWhatTheSinkReceived) {
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; })) << process->err();

  auto sent = apiCall(session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200);
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 2; }));

  auto saved =
      apiCall(session, "POST", "/api/settings", settingsBody(true, sink.url("/status/503")));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 3; }));

  const std::vector<std::string> received = sink.records();
  const std::vector<std::string> lines = linesOf(historyFile());
  ASSERT_EQ(received.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  const char* triggers[] = {"start", "send", "settings"};
  const int statuses[] = {200, 200, 503};
  const std::string endpoints[] = {sink.url("/status/200"), sink.url("/status/200"),
                                   sink.url("/status/503")};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    json record = json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "trigger", "endpoint", "body", "outcome",
                                              "status", "ms"}));
    EXPECT_EQ(record["trigger"], triggers[i]);
    EXPECT_EQ(record["endpoint"], endpoints[i]);
    EXPECT_EQ(record["body"], json::parse(received[i])["body"]);
    EXPECT_EQ(record["status"], statuses[i]);
    EXPECT_EQ(record["outcome"], i < 2 ? "ok" : "server returned HTTP 503");
    EXPECT_TRUE(record["ms"].is_number_integer());
    EXPECT_THAT(record["at"].get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  }
  EXPECT_EQ(fileMode(historyFile()), 0600);

  json state = getJSON("/api/state");
  EXPECT_EQ(json::parse(lines[2])["outcome"], state["last_error"]);

  // The route gives the same records as stored, newest last.
  json history = getJSON("/api/history");
  ASSERT_EQ(history["records"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(history["records"][i], json::parse(lines[i]));
  }
}

TEST_F(AgentHistory, ARestartedAgentShowsTheEarlierRecordsAndAddsToThem) {
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  ::kill(process->pid(), SIGTERM);
  ASSERT_TRUE(process->waitExit(5s));

  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 2; }));
  json history = getJSON("/api/history");
  ASSERT_EQ(history["records"].size(), 2u);
  EXPECT_EQ(history["records"][1], json::parse(linesOf(historyFile())[1]));
}

TEST_F(AgentHistory, PreviewIsTheReportOfNowWithTheSettingsIdentifier) {
  startAgent(false, sink.url("/status/200"));
  json preview = getJSON("/api/preview");
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "enabled", "body"}));
  EXPECT_EQ(preview["endpoint"], sink.url("/status/200"));
  EXPECT_EQ(preview["enabled"], false);
  json body = json::parse(preview["body"].get<std::string>());
  keys.clear();
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "total_bytes", "available_bytes",
                                            "reported_at"}));
  EXPECT_EQ(body["device_id"], kDevice);
  json state = getJSON("/api/state");
  EXPECT_EQ(body["total_bytes"], state["total_bytes"]);
  EXPECT_GT(body["available_bytes"].get<std::uint64_t>(), 0u);
  // Nothing was sent for it, and nothing recorded.
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(getJSON("/api/history")["records"].size(), 0u);
}

TEST_F(AgentHistory, AHistoryThatCannotBeWrittenStopsNoReport) {
  ::mkdir((user.home / ".local").c_str(), 0700);
  ::mkdir((user.home / ".local/state").c_str(), 0700);
  ::mkdir(user.stateDir().c_str(), 0700);
  ASSERT_EQ(::mkdir(historyFile().c_str(), 0700), 0);
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; }));
  auto sent = apiCall(session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return getJSON("/api/history")["records"].size() == 2; }));
  json state = getJSON("/api/state");
  EXPECT_EQ(state["last_error"], "");
  EXPECT_NE(state["last_success"], "");
  // Logged once, though both attempts found the directory there.
  const std::string log = process->err();
  std::size_t mentions = 0;
  for (std::size_t at = log.find("attempt history not kept"); at != std::string::npos;
       at = log.find("attempt history not kept", at + 1)) {
    ++mentions;
  }
  EXPECT_EQ(mentions, 1u) << log;
}

}  // namespace
}  // namespace tormel::testing
