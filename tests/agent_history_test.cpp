// What a running `ram-tormel run` records of its report attempts and shows
// of the report to come, against the local report sink, and the commands
// that read the same from the files.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "raw_http_server.h"
#include "test_servers.h"

namespace tormel::testing {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Tests expect this as the device_id of the bodies the agent builds, so it has to equal the
// identifier in the settings that user.writeSettings writes. recordLine puts the same value into
// its made-up records.
const std::string kDevice = "00112233445566778899aabbccddeeff";

// The endpoint is pasted in without JSON escaping, so it must hold no quotes or backslashes; the
// URLs of the sink fit that. start_with_linux stays false whatever the test asks for.
std::string settingsBody(bool enabled, const std::string& endpoint) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") +
         ",\"start_with_linux\":false,\"endpoint\":\"" + endpoint + "\"}";
}

// The whole lines of a file, without their line feeds.
std::vector<std::string> linesOf(const std::string& file) {
  std::vector<std::string> lines;
  // A missing file counts as no lines, so a test may start polling the count before the agent has
  // made its first record.
  if (!fileExists(file)) {
    return lines;
  }
  const std::string text = readFile(file);
  // Text after the last line feed is left out: "a\nb" gives only "a". A poll that sees n lines
  // therefore sees n finished records, not one still being written.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Each test gets its own sink, home and agent. The tests drive the agent over its local HTTP
// routes or through separate command processes, and use the history file as the sign that an
// attempt has ended.
class AgentHistory : public ::testing::Test {
 protected:
  std::string historyFile() const { return user.stateDir() + "/history.jsonl"; }

  // Settings go down before the process starts, so its first attempt already uses them. A test may
  // call this again after the earlier process has exited; process and session then describe the
  // new one.
  void startAgent(bool enabled, const std::string& endpoint) {
    user.writeSettings(enabled, false, endpoint);
    process = user.start();
    auto found = user.waitSession();
    // A fatal assertion needs a void function and leaves only this helper, so the calling test
    // runs on after a failure here.
    ASSERT_TRUE(found) << process->err();
    session = *found;
  }

  // Uses EXPECT because a function that returns a value cannot hold fatal assertions. With no
  // answer it returns a null value, and malformed JSON gives a discarded value instead of an
  // exception. Within a polled condition, a failed EXPECT marks the test as failed even if a later
  // poll succeeds.
  json getJSON(const std::string& path) {
    auto answer = apiCall(session, "GET", path);
    EXPECT_TRUE(answer);
    if (!answer) {
      return json();
    }
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  // Runs the agent's executable as a process of its own with the environment of the test's user.
  // user.env is read at each call, so a variable set in the middle of a test affects the commands
  // after it.
  processResult command(const std::vector<std::string>& words) {
    std::vector<std::string> args = {agentExecutable()};
    args.insert(args.end(), words.begin(), words.end());
    return runProcess({args, user.env, std::nullopt, 20s});
  }

  tempDir sinkDir;
  // Built from sinkDir, so sinkDir must stay declared before it. Members are destroyed in reverse
  // order, which lets go of the agent process before its home and the sink.
  reportSink sink{sinkDir};
  agentHome user;
  std::unique_ptr<backgroundProcess> process;
  // A copy of what the latest startAgent found; apiCall needs it to reach the agent, so it is of
  // no use before that call.
  sessionRecord session;
};

// How many lines of the agent's log contain text.
std::size_t logLinesWith(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  // Counts occurrences, which equals the number of lines as long as text stands at most once in a
  // line. The search resumes one character after each hit.
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// The log tells when reports start failing and when they recover, once
// per turn, never once per attempt.
TEST_F(AgentHistory, TheLogHasOneLinePerTurnOfTheOutcomes) {
  startAgent(true, sink.url("/status/503"));
  // The start's attempt must be recorded before the send, or the send would join it and the second
  // failure in a row would never happen.
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  auto sent = apiCall(session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 2; }));

  // Adds two attempts with the same outcome. Saving settings with a new endpoint makes one attempt
  // by itself, and the send makes the other, so records is the count after the first: 3 then 4 for
  // the 200s, 5 then 6 for the 500s.
  auto post = [&](const std::string& status, std::size_t records) {
    SCOPED_TRACE(status);
    auto saved = apiCall(session, "POST", "/api/settings", settingsBody(true, sink.url(status)));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == records; }));
    auto again = apiCall(session, "POST", "/api/send", "{}");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == records + 1; }));
  };
  post("/status/200", 3);
  post("/status/500", 5);

  const std::string log = agentLog(*process);
  // The six attempts end 503, 503, 200, 200, 500, 500. That is three turns, so two failure lines
  // and one recovery; a line per attempt would give four failures.
  EXPECT_EQ(logLinesWith(log, "RAM reports are failing: "), 2u) << log;
  EXPECT_EQ(logLinesWith(log, "RAM reports are failing: server returned HTTP 503"), 1u) << log;
  EXPECT_EQ(logLinesWith(log, "RAM reports are failing: server returned HTTP 500"), 1u) << log;
  EXPECT_EQ(logLinesWith(log, "RAM reports succeed again"), 1u) << log;
  // In that order, each line with the log's time.
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "\n[0-9/]{10} [0-9:]{8} RAM reports are failing: [^\n]*503[^\n]*\n"
                       "[0-9/]{10} [0-9:]{8} RAM reports succeed again\n"
                       "[0-9/]{10} [0-9:]{8} RAM reports are failing: [^\n]*500"));
}

// Switching reporting off cuts an attempt short; that is no failure.
TEST_F(AgentHistory, AnAttemptCutShortBySwitchingOffIsNoFailureInTheLog) {
  // The sink notes a request to this path but gives no answer, which keeps the attempt open until
  // something ends it.
  const std::string held = sink.url("/silent");
  startAgent(true, held);
  // Waits on the sink and not on the history: the request has arrived but the attempt has not
  // ended, so the switch below is sure to meet it under way.
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; })) << process->err();
  auto saved = apiCall(session, "POST", "/api/settings", settingsBody(false, held));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The cut attempt still leaves a record. Waiting for it matters, because looking for an absent
  // log line before the attempt is over would prove nothing.
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  EXPECT_EQ(logLinesWith(process->err(), "RAM reports are failing"), 0u) << process->err();
}

// status says whether an agent runs, in both its forms, and --json never
// carries the device identifier.
TEST_F(AgentHistory, StatusTellsWhetherTheAgentRunsAndHowTheLastAttemptEnded) {
  // Only the settings are written here, so the first two commands have to answer from files
  // without an agent to ask.
  user.writeSettings(true, false, sink.url("/status/200"));
  auto before = command({"status"});
  ASSERT_EQ(before.exitStatus, 0) << before.err;
  EXPECT_THAT(before.out, ::testing::EndsWith("\nAgent: not running\n"));
  auto beforeJSON = command({"status", "--json"});
  ASSERT_EQ(beforeJSON.exitStatus, 0) << beforeJSON.err;
  json idle = json::parse(beforeJSON.out);
  // The agent's four keys are present even when none runs, with nulls for what is unknown, so a
  // reader of the JSON need not test for missing keys.
  EXPECT_EQ(idle["agent"],
            json::parse(R"({"running":false,"pid":null,"port":null,"started_by":null})"));
  EXPECT_TRUE(idle["last_attempt"].is_null());

  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  const std::string running = "Agent: running at http://127.0.0.1:" + std::to_string(session.port) +
                              "/ (pid " + std::to_string(process->pid()) + ")\n";
  // status passes over a word it does not know, unlike history, which refuses one.
  auto now = command({"status", "ignored"});
  ASSERT_EQ(now.exitStatus, 0) << now.err;
  EXPECT_THAT(now.out, ::testing::EndsWith("\n" + running));

  auto nowJSON = command({"status", "--json"});
  ASSERT_EQ(nowJSON.exitStatus, 0) << nowJSON.err;
  EXPECT_EQ(nowJSON.err, "");
  ASSERT_TRUE(nowJSON.out.ends_with("}\n")) << nowJSON.out;
  json live = json::parse(nowJSON.out);
  std::vector<std::string> keys;
  // ordered_json keeps the order of the parsed text, so the comparison below fixes the order of
  // the keys as well as their names.
  for (const auto& [key, value] : live.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"enabled", "start_with_linux", "endpoint", "total_bytes",
                                      "available_bytes", "agent", "last_attempt"}));
  EXPECT_EQ(live["enabled"], true);
  EXPECT_EQ(live["endpoint"], sink.url("/status/200"));
  EXPECT_GT(live["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(live["agent"]["running"], true);
  EXPECT_EQ(live["agent"]["pid"], process->pid());
  EXPECT_EQ(live["agent"]["port"], session.port);
  EXPECT_EQ(live["agent"]["started_by"], "itself");
  EXPECT_EQ(live["last_attempt"]["trigger"], "start");
  EXPECT_EQ(live["last_attempt"]["outcome"], "ok");
  EXPECT_EQ(live["last_attempt"]["status"], 200);
  // Searches the raw output and not the parsed keys, so the identifier would be found under any
  // name or inside another string.
  EXPECT_EQ(nowJSON.out.find("00112233445566778899aabbccddeeff"), std::string::npos);
}

// Makes one attempt for each of three triggers, then compares the stored lines with the requests
// the sink received and with what the agent's routes return.
TEST_F(AgentHistory, EachAttemptIsOneRecordOfWhatTheSinkReceived) {
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; })) << process->err();
  // The start's attempt is over once its record is down; a send before
  // that would join it rather than make one of its own.
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));

  auto sent = apiCall(session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200);
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 2; }));

  // No send is needed for the third attempt: saving the changed endpoint makes one, recorded with
  // the trigger "settings".
  auto saved =
      apiCall(session, "POST", "/api/settings", settingsBody(true, sink.url("/status/503")));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 3; }));

  const std::vector<std::string> received = sink.records();
  const std::vector<std::string> lines = linesOf(historyFile());
  ASSERT_EQ(received.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  // The three arrays run in step with the lines of the file: entry i is what record i must hold.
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
    // The sink keeps each request as a JSON object with the received text under "body". Comparing
    // that with the record's body shows that the history holds the text that was sent.
    EXPECT_EQ(record["body"], json::parse(received[i])["body"]);
    EXPECT_EQ(record["status"], statuses[i]);
    EXPECT_EQ(record["outcome"], i < 2 ? "ok" : "server returned HTTP 503");
    EXPECT_TRUE(record["ms"].is_number_integer());
    EXPECT_THAT(record["at"].get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  }
  // The bodies in the file carry the device identifier, so the mode leaves it readable by its
  // owner alone.
  EXPECT_EQ(fileMode(historyFile()), 0600);

  json state = getJSON("/api/state");
  // The last attempt failed with the 503, so the state must give the same text as its record.
  EXPECT_EQ(json::parse(lines[2])["outcome"], state["last_error"]);

  // The route gives the same records as stored, newest last.
  json history = getJSON("/api/history");
  ASSERT_EQ(history["records"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(history["records"][i], json::parse(lines[i]));
  }
}

// Two processes run one after the other on the same home, so the second has to load what the first
// stored before it adds its own start attempt.
TEST_F(AgentHistory, ARestartedAgentShowsTheEarlierRecordsAndAddsToThem) {
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  ::kill(process->pid(), SIGTERM);
  // The first process must be gone before the next startAgent, which writes the same settings and
  // looks for a session in the same home.
  ASSERT_TRUE(process->waitExit(5s));

  startAgent(true, sink.url("/status/200"));
  // One line from the earlier run and one from this start; a count of one would mean that the file
  // had been begun anew.
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 2; }));
  json history = getJSON("/api/history");
  ASSERT_EQ(history["records"].size(), 2u);
  EXPECT_EQ(history["records"][1], json::parse(linesOf(historyFile())[1]));
}

// Reporting is off here, which shows that a preview does not depend on it and keeps the start from
// making an attempt that would blur the checks for nothing sent and nothing recorded.
TEST_F(AgentHistory, PreviewIsTheReportOfNowWithTheSettingsIdentifier) {
  startAgent(false, sink.url("/status/200"));
  json preview = getJSON("/api/preview");
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "enabled", "body", "trust"}));
  EXPECT_EQ(preview["endpoint"], sink.url("/status/200"));
  EXPECT_EQ(preview["enabled"], false);
  EXPECT_EQ(preview["trust"], "");
  // The body arrives as a string that itself holds JSON, so it takes a second parse. That keeps
  // the exact text of the report visible to the caller.
  json body = json::parse(preview["body"].get<std::string>());
  keys.clear();
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "total_bytes", "available_bytes",
                                            "reported_at"}));
  EXPECT_EQ(body["device_id"], kDevice);
  json state = getJSON("/api/state");
  // The total can be compared between two requests; the available figure moves from one reading to
  // the next, so it is only checked to be above zero.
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
  // A directory in the file's place makes every write fail, even for root, whom file modes would
  // not stop. mkdir makes one level only, so checking this last call also proves that the parents
  // exist.
  ASSERT_EQ(::mkdir(historyFile().c_str(), 0700), 0);
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; }));
  // Held in memory though the file cannot take it: the start's attempt is
  // over, so the send makes an attempt of its own.
  ASSERT_TRUE(eventually([&] { return getJSON("/api/history")["records"].size() == 1; }));
  auto sent = apiCall(session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return getJSON("/api/history")["records"].size() == 2; }));
  // The reports themselves went through, so trouble with the history must not appear as a report
  // error.
  json state = getJSON("/api/state");
  EXPECT_EQ(state["last_error"], "");
  EXPECT_NE(state["last_success"], "");
  // Logged once, though both attempts found the directory there.
  const std::string log = agentLog(*process);
  std::size_t mentions = 0;
  for (std::size_t at = log.find("attempt history not kept"); at != std::string::npos;
       at = log.find("attempt history not kept", at + 1)) {
    ++mentions;
  }
  EXPECT_EQ(mentions, 1u) << log;
}

// ---- The commands that read the history and the report to come ----

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Builds a line with the keys in the order the agent writes them. dump() gives compact text and
// escapes control characters, so a record stays on one line whatever its outcome holds. A status
// of 0 stands for an attempt without an answer and leaves the body empty.
std::string recordLine(const std::string& at, const std::string& trigger,
                       const std::string& outcome, int status) {
  json record = json::object();
  record["at"] = at;
  record["trigger"] = trigger;
  record["endpoint"] = "https://reports.example/api/ram/report";
  record["body"] = status == 0 ? "" : "{\"device_id\":\"" + kDevice + "\"}";
  record["outcome"] = outcome;
  record["status"] = status;
  record["ms"] = 12;
  return record.dump();
}

TEST_F(AgentHistory, HistoryCommandReadsTheFileOldestFirstWithoutAnAgent) {
  const std::string first = recordLine("2026-01-02T03:04:05Z", "start", "ok", 200);
  const std::string second =
      recordLine("2026-01-02T03:09:05Z", "tick", "server returned HTTP 503", 503);
  const std::string third =
      recordLine("2026-01-02T03:14:05Z", "send", "Post \"x\": \x1b]0;evil\x07 refused", 0);
  ::mkdir((user.home / ".local").c_str(), 0700);
  ::mkdir((user.home / ".local/state").c_str(), 0700);
  ::mkdir(user.stateDir().c_str(), 0700);

  // No file yet: no records, and no failure.
  auto none = command({"history"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "No reports yet.\n");
  EXPECT_EQ(command({"history", "--json"}).out, "");

  // The last line as a writer killed in the middle of it leaves it.
  writeFile(historyFile(), first + "\n" + second + "\n" + third + "\n" + first.substr(0, 40), 0600);
  // POSIX counts these offsets westward, so "EET-2" is two hours ahead of UTC: the stored
  // 03:04:05Z must be shown as 05:04:05.
  user.env["TZ"] = "EET-2";
  auto lines = command({"history"});
  EXPECT_EQ(lines.exitStatus, 0) << lines.err;
  EXPECT_EQ(lines.err, "");
  EXPECT_EQ(lines.out,
            "2026/01/02 05:04:05 start https://reports.example/api/ram/report ok\n"
            "2026/01/02 05:09:05 tick https://reports.example/api/ram/report server returned "
            "HTTP 503\n"
            "2026/01/02 05:14:05 send https://reports.example/api/ram/report Post \"x\": "
            "\\x1b]0;evil\\x07 refused\n");

  auto stored = command({"history", "--json"});
  // The JSON form must give back the whole stored lines byte for byte, in UTC and unaffected by
  // TZ.
  EXPECT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_EQ(stored.out, first + "\n" + second + "\n" + third + "\n");

  // A wrong flag, a bare word and a surplus word are all refused with status 2, which sets a usage
  // error apart from the status 1 of a failed read. Each list has a second word, so words[1] below
  // exists.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"history", "--jsonl"},
                                                {"history", "json"},
                                                {"history", "--json", "x"}}) {
    auto refused = command(words);
    EXPECT_EQ(refused.exitStatus, 2) << words[1];
    EXPECT_EQ(refused.out, "");
  }

  ::unlink(historyFile().c_str());
  ::mkdir(historyFile().c_str(), 0700);
  // A directory now stands at the path. Unlike a missing file, which means no reports yet, this
  // has to be a failure with the path in its message.
  auto failed = command({"history"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, ::testing::MatchesRegex(kStamp + "read " + historyFile() + ": .*\n"));
}

// A line of 10 MiB among the records, as another program or a disk fault
// may leave one: the agent starts, passes over it and keeps the records on
// both sides, and the commands read them.
TEST_F(AgentHistory, AStartPassesOverAHugeLineAndKeepsTheRecordsAroundIt) {
  ::mkdir((user.home / ".local").c_str(), 0700);
  ::mkdir((user.home / ".local/state").c_str(), 0700);
  ::mkdir(user.stateDir().c_str(), 0700);
  const std::string before = recordLine("2026-01-02T03:04:05Z", "start", "ok", 200);
  const std::string after = recordLine("2026-01-02T03:09:05Z", "tick", "ok", 200);
  // 10 << 20 is 10485760 opening braces on one line, which is no valid JSON.
  writeFile(historyFile(), before + "\n" + std::string(10 << 20, '{') + "\n" + after + "\n", 0600);

  // Reporting is off so that the start adds no record of its own and the file must end up with
  // exactly the two around the huge line.
  startAgent(false, sink.url("/status/200"));
  // Read at once and without polling, so the test relies on the agent having rewritten the file by
  // the time its session can be found.
  EXPECT_EQ(linesOf(historyFile()), (std::vector<std::string>{before, after}));
  json history = getJSON("/api/history");
  ASSERT_EQ(history["records"].size(), 2u);
  EXPECT_EQ(history["records"][0], json::parse(before));
  EXPECT_EQ(history["records"][1], json::parse(after));
  auto stored = command({"history", "--json"});
  EXPECT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_EQ(stored.out, before + "\n" + after + "\n");
}

// What a history rewrite killed before its rename leaves behind goes at the
// next start, and nothing else of the directory's does.
TEST_F(AgentHistory, AStartRemovesTheTemporaryFileOfAKilledRewrite) {
  ::mkdir((user.home / ".local").c_str(), 0700);
  ::mkdir((user.home / ".local/state").c_str(), 0700);
  ::mkdir(user.stateDir().c_str(), 0700);
  const std::string record = recordLine("2026-01-02T03:04:05Z", "start", "ok", 200);
  writeFile(historyFile(), record + "\n", 0600);
  // Stands in for a rewrite that never reached its rename: a file beside the history with a name
  // the agent must know as its own kind.
  writeFile(user.stateDir() + "/.ram-tormel-5577006791947779410", std::string(1 << 20, 'r'), 0600);
  startAgent(false, sink.url("/status/200"));
  // Comparing the whole listing checks both sides at once: the temporary file is gone, and the
  // history is still there beside the running agent's own two files.
  EXPECT_EQ(listDir(user.stateDir()),
            (std::vector<std::string>{"agent.lock", "history.jsonl", "session.json"}));
  EXPECT_EQ(linesOf(historyFile()), std::vector<std::string>{record});
}

TEST_F(AgentHistory, HistoryCommandShowsWhatARunningAgentRecorded) {
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  auto shown = command({"history"});
  EXPECT_EQ(shown.exitStatus, 0) << shown.err;
  // MatchesRegex has to match the whole output, so this also proves that there is exactly one
  // line. The URL goes in unescaped; its dots match any character.
  EXPECT_THAT(shown.out,
              ::testing::MatchesRegex(kStamp + "start " + sink.url("/status/200") + " ok\n"));
  auto stored = command({"history", "--json"});
  EXPECT_EQ(stored.out, linesOf(historyFile())[0] + "\n");
}

TEST_F(AgentHistory, PreviewCommandPrintsTheBodyOfNowWithoutAnAgent) {
  user.writeSettings(false, false, "https://reports.example/api/ram/report");
  auto preview = command({"preview"});
  ASSERT_EQ(preview.exitStatus, 0) << preview.err;
  EXPECT_EQ(preview.err, "");
  std::smatch match;
  // Group 1 is the whole body, 2 the identifier, 3 the total and 4 the available bytes. The fixed
  // text between them pins the key order and the absence of spaces.
  const std::regex layout(
      "(\\{\"device_id\":\"([0-9a-f]{32})\",\"total_bytes\":([0-9]+),\"available_bytes\":([0-9]+),"
      "\"reported_at\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"\\})\n"
      "Endpoint: https://reports.example/api/ram/report\n"
      "Reporting: false\n");
  // match points into preview.out, so every group must be read before preview is assigned again
  // further down.
  ASSERT_TRUE(std::regex_match(preview.out, match, layout)) << preview.out;
  EXPECT_EQ(json::parse(match[1].str()).size(), 4u);
  EXPECT_EQ(match[2], kDevice);

  // The figures agree with what status shows at the same time.
  auto status = command({"status"});
  ASSERT_EQ(status.exitStatus, 0) << status.err;
  // Divides by 2^30 to get the GiB that status prints: 8589934592 bytes become "8.00". The bar in
  // the text below ends the figure, so a longer number cannot match by its beginning.
  const double total = std::stod(match[3]) / 1073741824.0;
  char totalText[64];
  std::snprintf(totalText, sizeof totalText, "Total: %.2f GiB |", total);
  EXPECT_THAT(status.out, HasSubstr(totalText));
  // Available memory moves while other programs run, so no later reading
  // must match it; it is a figure of this machine, below the total.
  const std::uint64_t totalBytes = std::stoull(match[3]);
  const std::uint64_t availableBytes = std::stoull(match[4]);
  EXPECT_GT(availableBytes, 0u);
  EXPECT_LE(availableBytes, totalBytes);

  // The settings change with no agent running, and the next preview must follow them, which shows
  // that the command reads the file at each run.
  user.writeSettings(true, false, "http://127.0.0.1:9/r");
  preview = command({"preview", "ignored"});
  EXPECT_EQ(preview.exitStatus, 0);
  EXPECT_THAT(preview.out,
              ::testing::EndsWith("\nEndpoint: http://127.0.0.1:9/r\nReporting: true\n"));
  // Nothing is sent, and the agent's files are not made.
  EXPECT_TRUE(sink.records().empty());
  EXPECT_FALSE(fileExists(historyFile()));
}

// A report server with a private CA, as a self-hosted one has: the
// agent's roots (SSL_CERT_FILE and SSL_CERT_DIR) hold another CA only, and
// trust.pem is what makes the server's certificate good. Each attempt
// reads the file as it is then, and records why it could not use it.
TEST(AgentTrustFile, AReportServerWithAPrivateCAIsTrustedThroughTrustPem) {
  agentHome user;
  tempDir certDir;
  auto certs = makeCertificates(certDir.path(), {});
  ASSERT_TRUE(certs);
  tempDir otherDir;
  // A second, unrelated CA. The agent gets this one as its roots, so nothing but trust.pem can
  // make the sink's certificate acceptable.
  auto other = makeCertificates(otherDir.path(), {});
  ASSERT_TRUE(other);
  user.env["SSL_CERT_FILE"] = other->caFile;
  ::mkdir((otherDir / "roots").c_str(), 0700);
  // This directory was just made and stays empty. Without it the machine's own certificate
  // directory could still be searched.
  user.env["SSL_CERT_DIR"] = otherDir / "roots";
  reportSink sink(certDir, certs->certFile, certs->keyFile);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  const std::string endpoint = sink.url("/status/200");
  const std::string trust = user.configDir() + "/trust.pem";
  const std::string history = user.stateDir() + "/history.jsonl";

  user.writeSettings(true, false, endpoint);
  auto process = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << process->err();
  // The start's attempt, before the file exists.
  ASSERT_TRUE(eventually([&] { return linesOf(history).size() == 1; })) << process->err();
  json first = json::parse(linesOf(history)[0]);
  EXPECT_THAT(first["outcome"].get<std::string>(), HasSubstr("certificate"));

  // The same as the fixture's helper, needed again because this test stands outside AgentHistory.
  auto command = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {agentExecutable()};
    args.insert(args.end(), words.begin(), words.end());
    return runProcess({args, user.env, std::nullopt, 20s});
  };
  auto previewTrust = [&] {
    auto answer = apiCall(*session, "GET", "/api/preview");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? json::parse(answer->body)["trust"].get<std::string>() : std::string();
  };
  EXPECT_EQ(previewTrust(), "");

  // The agent is already running and is not restarted, so the success below shows that the file is
  // read for the attempt and not only at the start.
  writeFile(trust, readFile(certs->caFile), 0600);
  auto sent = command({"send", "--wait"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sent.out, "Report sent.\n");
  // One and not two: the start's attempt failed on the certificate before its request could reach
  // the sink.
  EXPECT_EQ(sink.records().size(), 1u);
  const std::string line = "Also trusting: " + trust + " (1 certificate)";
  EXPECT_EQ(previewTrust(), line);
  auto status = command({"status"});
  EXPECT_THAT(status.out, ::testing::HasSubstr("\n" + line + "\nAgent: running at "));

  // Mode 0606 lets other users write. Whoever can write this file can add a CA, so the agent must
  // refuse it instead of trusting its content.
  ASSERT_EQ(::chmod(trust.c_str(), 0606), 0);
  const std::string refused = trust + " is writable by other users";
  sent = command({"send", "--wait"});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_THAT(sent.err, HasSubstr("Post \"" + endpoint + "\": " + refused));
  // The count has not moved: the refusal ends the attempt before anything is sent, and it does not
  // fall back to the usual roots.
  EXPECT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(previewTrust(), "Also trusting: " + refused);
  // Three records: the start, the send that worked and the refused one. Failed attempts count here
  // though the sink never saw them.
  ASSERT_TRUE(eventually([&] { return linesOf(history).size() == 3; }));
  json last = json::parse(linesOf(history).back());
  EXPECT_EQ(last["outcome"], "Post \"" + endpoint + "\": " + refused);
  EXPECT_EQ(last["body"], "");
  auto state = apiCall(*session, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body)["last_error"], last["outcome"]);

  // Putting the mode right is enough; the refusal is not remembered, and the next attempt reads
  // the file afresh.
  ASSERT_EQ(::chmod(trust.c_str(), 0600), 0);
  sent = command({"send", "--wait"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sink.records().size(), 2u);
  ASSERT_TRUE(process->signal(SIGTERM));
  EXPECT_EQ(process->waitExit(5s), 0);
}

TEST_F(AgentHistory, SendWaitEndsWithTheOutcomeOfTheAttemptItQueued) {
  startAgent(true, sink.url("/status/503"));
  // The attempt is over once its record is down; a send before that would
  // join it rather than queue one of its own.
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  // With --wait the exit status follows the attempt itself: a 503 from the report server gives
  // status 1, though the agent accepted the request to send.
  auto failed = command({"send", "--wait"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, ::testing::MatchesRegex(kStamp + "server returned HTTP 503\n"));
  EXPECT_EQ(sink.records().size(), 2u);
  EXPECT_EQ(linesOf(historyFile()).size(), 2u);

  auto saved =
      apiCall(session, "POST", "/api/settings", settingsBody(true, sink.url("/status/200")));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 3; }));
  auto sent = command({"send", "--wait"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sent.out, "Report sent.\n");
  EXPECT_EQ(sent.err, "");
  // Four requests: the start, the first send, the saved settings and the second send. The sink
  // counts those it answered with 503 too.
  EXPECT_EQ(sink.records().size(), 4u);

  // Without the flag nothing changed: queued, and no waiting.
  auto queued = command({"send"});
  EXPECT_EQ(queued.exitStatus, 0) << queued.err;
  EXPECT_EQ(queued.out, "RAM report queued. Oleb is reviewing his options.\n");

  // The plain send above may still be under way here; that does no harm, as nothing after this
  // counts requests or records.
  auto off =
      apiCall(session, "POST", "/api/settings", settingsBody(false, sink.url("/status/200")));
  ASSERT_TRUE(off);
  auto refused = command({"send", "--wait"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.err,
              ::testing::MatchesRegex(
                  kStamp + "local agent returned HTTP 400: Enable contribution first\n"));
}

// A server's redirect target is quoted in the error: a C1 CSI, an escape
// and a right-to-left override in it reach neither the terminal nor the
// JSON forms raw, whichever command shows the error.
TEST_F(AgentHistory, AServersControlsAndOverridesReachNoTerminalRaw) {
  // The literal is split because a hex escape takes in all the hex digits after it: "\x9b2" would
  // be read as one number. The bytes are U+009B, U+202E and an escape.
  const std::string hostile =
      "\xc2\x9b"
      "2J\xe2\x80\xae"
      "txt.exe\x1b[31m";
  cli::testing::rawHttpServer server({"HTTP/1.1 307 Moved\r\nLocation: http://127.0.0.1:1/" +
                                      hostile + "\r\nContent-Length: 0\r\n\r\n"});
  startAgent(true, server.url("/r"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  // The fixture holds: the stored outcome quotes the target as sent.
  const auto stored = json::parse(linesOf(historyFile())[0], nullptr, false);
  ASSERT_TRUE(stored.is_object());
  ASSERT_THAT(stored["outcome"].get<std::string>(), HasSubstr(hostile));

  const std::string shown = "\\xc2\\x9b2J\\u{202e}txt.exe\\x1b[31m";
  // Accepts only line feeds and printable ASCII, 0x20 to 0x7e, so one raw byte of a UTF-8 sequence
  // fails it too. The cast makes the comparisons hold whether or not char is signed.
  auto noRawControl = [](const std::string& text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\n') || byte >= 0x7f) {
        return false;
      }
    }
    return true;
  };

  auto lines = command({"history"});
  EXPECT_EQ(lines.exitStatus, 0) << lines.err;
  EXPECT_THAT(lines.out, HasSubstr(shown));
  EXPECT_TRUE(noRawControl(lines.out)) << lines.out;

  // ASCII alone, and still the same record once decoded.
  auto asJSON = command({"history", "--json"});
  EXPECT_EQ(asJSON.exitStatus, 0) << asJSON.err;
  EXPECT_TRUE(noRawControl(asJSON.out)) << asJSON.out;
  EXPECT_THAT(asJSON.out, HasSubstr("\\u009b2J\\u202etxt.exe\\u001b[31m"));
  EXPECT_EQ(json::parse(asJSON.out, nullptr, false), stored);

  auto status = command({"status", "--json"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_TRUE(noRawControl(status.out)) << status.out;

  auto waited = command({"send", "--wait"});
  EXPECT_EQ(waited.exitStatus, 1);
  EXPECT_THAT(waited.err, HasSubstr(shown));
  EXPECT_TRUE(noRawControl(waited.err)) << waited.err;

  // The agent's log is read on a terminal too.
  ASSERT_TRUE(process->signal(SIGTERM));
  EXPECT_EQ(process->waitExit(10s), 0);
  EXPECT_THAT(process->err(), HasSubstr(shown));
  EXPECT_TRUE(noRawControl(process->err())) << process->err();
}

TEST_F(AgentHistory, SendWaitJoinsAnAttemptUnderWayAndFollowsItToItsEnd) {
  startAgent(true, sink.url("/silent"));
  // Only the sink can tell that the attempt is under way: its record is not written until it ends.
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; }));
  // The start's attempt gets no answer until its own limit ends it, within
  // the wait's.
  auto waited = command({"send", "--wait"});
  EXPECT_EQ(waited.exitStatus, 1);
  EXPECT_THAT(waited.err, ::testing::MatchesRegex(kStamp + "Post \".*\": .*\n"));
  json state = getJSON("/api/state");
  // The command has to print the outcome of the attempt it joined, the same text that the agent
  // keeps as its last error.
  EXPECT_THAT(waited.err, ::testing::EndsWith(state["last_error"].get<std::string>() + "\n"));
  // One attempt only: the send found it under way.
  EXPECT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(linesOf(historyFile()).size(), 1u);
}

// Removes an agent's traces in both ways, through the running agent and by the command, and
// expects the state directory itself to go along with the history.
TEST_F(AgentHistory, UninstallLeavesNoHistoryBehind) {
  // The page's way: the agent removes its files and ends.
  startAgent(true, sink.url("/status/200"));
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  auto asked = apiCall(session, "POST", "/api/uninstall", "{}");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->status, 200) << asked->body;
  ASSERT_TRUE(process->waitExit(5s));
  EXPECT_FALSE(fileExists(historyFile()));
  EXPECT_FALSE(fileExists(user.stateDir()));

  // The command's way, once the agent has stopped.
  startAgent(true, sink.url("/status/200"));
  // startAgent has written the settings again after the first removal. The count starts from one,
  // so nothing of the earlier history came back.
  ASSERT_TRUE(eventually([&] { return linesOf(historyFile()).size() == 1; }));
  ::kill(process->pid(), SIGTERM);
  // The process must have ended before the command removes the files, so that this part tests the
  // command's own removal and not the agent's.
  ASSERT_TRUE(process->waitExit(5s));
  auto removed = command({"uninstall"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_FALSE(fileExists(historyFile()));
  EXPECT_FALSE(fileExists(user.stateDir()));
}

}  // namespace
}  // namespace tormel::testing
