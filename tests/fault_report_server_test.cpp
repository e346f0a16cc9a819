// A reporting server that misbehaves: each attempt toward it must end with
// a recorded error within the attempt's 8 seconds, and the agent must stay
// healthy, answering meanwhile and reporting to a good server right after.

#include "fault_support.h"
#include "test_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct badServerCase {
  const char* path;
  const char* cause;   // a part of the recorded error after the URL
  bool https = false;  // spoken to the plain-HTTP sink: no TLS answer comes
};

// The attempt's own limit is 8 s; the margin covers a loaded machine.
constexpr auto kAttemptBound = 11s;

TEST(FaultReportServer, EachBadAnswerIsRecordedInTimeAndTheNextGoodAttemptWorks) {
  const badServerCase cases[] = {
      {"/reset", "reset"},
      {"/garbage", ""},
      {"/loop/0", "stopped after 10 redirects"},
      {"/silent", "deadline exceeded"},
      {"/status/200", "", true},
  };
  agentHome user;
  user.writeSettings(false, false, "https://reports.example/api/ram/report");
  reportSink sink(user.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  // Switching between two endpoints with reporting on starts one attempt
  // per change. Bad and good attempts alternate, so "last_error" tells
  // that the new attempt has ended, not the one before it.
  int missingSnapshots = 0;
  long endedAfterMs = 0;
  auto attemptEnds = [&](const std::string& url,
                         bool wantError) -> std::optional<nlohmann::ordered_json> {
    auto answer = apiCall(*session, "POST", "/api/settings", settingsBody(true, false, url));
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "settings change to " << url << " refused";
      return std::nullopt;
    }
    auto began = steady::now();
    std::optional<nlohmann::ordered_json> last;
    bool ended = eventually(
        [&] {
          last = fetchSnapshot(*session);
          // A state request must never fail, not even while an attempt hangs.
          if (!last) {
            ++missingSnapshots;
            return false;
          }
          return (*last)["reporting"] == false && ((*last)["last_error"] != "") == wantError;
        },
        kAttemptBound);
    endedAfterMs = msSince(began);
    EXPECT_TRUE(ended) << url << ": not ended after " << msSince(began) << " ms; last state "
                       << (last ? last->dump() : std::string("missing"));
    return ended ? last : std::nullopt;
  };

  std::string lastSuccess;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.path);
    std::string url = sink.url(item.path);
    if (item.https) {
      url.replace(0, 4, "https");
    }
    auto failed = attemptEnds(url, true);
    ASSERT_TRUE(failed);
    std::string error = (*failed)["last_error"];
    std::cout << url << " recorded after " << endedAfterMs << " ms: " << error << "\n";
    EXPECT_THAT(error, StartsWith("Post \"" + url.substr(0, url.find('/', 8))));
    EXPECT_THAT(error, HasSubstr(item.cause));
    EXPECT_EQ((*failed)["last_success"], lastSuccess);

    auto good = attemptEnds(sink.url("/status/200"), false);
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)["last_error"], "");
    EXPECT_NE((*good)["last_success"], "");
    lastSuccess = (*good)["last_success"];
  }
  EXPECT_EQ(missingSnapshots, 0);
  EXPECT_EQ(sink.errors(), "");

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
}

// A server that answers every attempt with a redirect whose Location is
// 100 kB, refused as it leads from https to plain http, for more attempts
// than the history holds: its errors are quoted cut, so the file stays far
// below its bound in bytes, keeps between half and all of its records, and
// every reader of it goes on working.
TEST(FaultReportServer, AHundredKilobyteLocationAtEveryAttemptLeavesTheHistoryWithinBounds) {
  constexpr int kAttempts = 2100;
  constexpr std::size_t kLocation = 100 * 1000;
  agentHome user;
  tempDir certDir;
  auto certs = makeCertificates(certDir.path(), {});
  ASSERT_TRUE(certs);
  user.env["SSL_CERT_FILE"] = certs->caFile;
  reportSink sink(certDir, certs->certFile, certs->keyFile);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  const std::string endpoint = sink.url("/long-redirect/307/" + std::to_string(kLocation));
  user.writeSettings(true, false, endpoint);
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  const std::string history = user.stateDir() + "/history.jsonl";

  // One attempt at a time: each send starts one once the one before has
  // ended, which the state tells. Asked often, as an attempt takes a few
  // milliseconds.
  auto attemptOver = [&] {
    const auto deadline = steady::now() + kAttemptBound;
    while (steady::now() < deadline) {
      auto state = fetchSnapshot(*session);
      if (state && (*state)["reporting"] == false && (*state)["last_error"] != "") {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(attemptOver());
  std::uint64_t largest = 0;
  for (int i = 1; i < kAttempts; ++i) {
    auto sent = apiCall(*session, "POST", "/api/send", std::string("{}"));
    ASSERT_TRUE(sent && sent->status == 200) << "attempt " << i;
    ASSERT_TRUE(attemptOver()) << "attempt " << i;
    if (i % 100 == 0) {
      struct stat info {};
      ASSERT_EQ(::stat(history.c_str(), &info), 0);
      largest = std::max(largest, static_cast<std::uint64_t>(info.st_size));
    }
  }
  std::cout << "largest history file seen: " << largest << " bytes\n";
  EXPECT_LT(largest, std::uint64_t{8} << 20);

  const std::string quoted = "Post \"http://127.0.0.1/" + std::string(256 - 17, 'a') +
                             "\xE2\x80\xA6\": redirect refused: from https to plain http";
  auto state = fetchSnapshot(*session);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["last_error"], quoted);

  auto command = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {agentExecutable()};
    args.insert(args.end(), words.begin(), words.end());
    return runProcess({args, user.env, std::nullopt, 20s});
  };
  auto stored = command({"history", "--json"});
  ASSERT_EQ(stored.exitStatus, 0) << stored.err;
  const auto records =
      static_cast<std::size_t>(std::count(stored.out.begin(), stored.out.end(), '\n'));
  EXPECT_GE(records, 1008u);
  EXPECT_LE(records, 2016u);
  EXPECT_LT(stored.out.size(), std::size_t{8} << 20);
  auto shown = command({"history"});
  ASSERT_EQ(shown.exitStatus, 0) << shown.err;
  EXPECT_EQ(static_cast<std::size_t>(std::count(shown.out.begin(), shown.out.end(), '\n')),
            records);
  EXPECT_THAT(shown.out, HasSubstr(" send " + endpoint + " Post \"http://127.0.0.1/aaa"));

  auto recent = apiCall(*session, "GET", "/api/history");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->status, 200);
  EXPECT_LT(recent->body.size(), std::size_t{256} << 10);
  auto parsed = nlohmann::json::parse(recent->body, nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["records"].size(), 50u);

  auto waited = command({"send", "--wait"});
  EXPECT_EQ(waited.exitStatus, 1);
  EXPECT_THAT(waited.err, HasSubstr("Post \"http://127.0.0.1/aaa"));
  EXPECT_THAT(waited.err, ::testing::EndsWith("\": redirect refused: from https to plain http\n"));
  EXPECT_LT(waited.err.size(), 1024u);

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
  EXPECT_EQ(listDir(user.stateDir()), (std::vector<std::string>{"agent.lock", "history.jsonl"}));
}

// Every way of ending the agent while an upload waits on a server that
// never answers. The attempt began after the session file was written, so
// an agent that waited for the attempt's own 8-second deadline would end
// no sooner than 8 s after the file's time; a sanitized build's report of a
// crash or a leak at exit shows as a status other than 0.
struct endingCase {
  const char* name;
  std::function<void(backgroundProcess&, const sessionRecord&)> end;
  bool sessionFileStays;
};

TEST(FaultReportServer, EveryWayOfEndingLeavesAWaitingUploadBehindPromptly) {
  constexpr auto kAttemptLimit = 8s;
  const endingCase cases[] = {
      {"SIGTERM",
       [](backgroundProcess& agent, const sessionRecord&) { EXPECT_TRUE(agent.signal(SIGTERM)); },
       false},
      {"/api/exit",
       [](backgroundProcess&, const sessionRecord& session) {
         auto answer = apiCall(session, "POST", "/api/exit", std::string("{}"));
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 200);
       },
       true},
      {"/api/uninstall",
       [](backgroundProcess&, const sessionRecord& session) {
         auto answer = apiCall(session, "POST", "/api/uninstall", std::string("{}"));
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 200);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentHome user;
    reportSink sink(user.home);
    ASSERT_NE(sink.port(), 0) << sink.errors();
    user.writeSettings(true, false, sink.url("/silent"));
    auto agent = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();
    struct stat written {};
    ASSERT_EQ(::stat(user.sessionFile().c_str(), &written), 0);
    const auto attemptDeadline =
        std::chrono::system_clock::time_point(std::chrono::seconds(written.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(written.st_mtim.tv_nsec)) +
        kAttemptLimit;
    // The upload is under way: the server has its request and stays silent.
    ASSERT_TRUE(eventually([&] { return !sink.records().empty(); }, kAttemptLimit));

    c.end(*agent, *session);
    EXPECT_EQ(agent->waitExit(2 * kAttemptLimit), 0) << agent->err();
    EXPECT_LT(std::chrono::system_clock::now(), attemptDeadline);
    EXPECT_EQ(fileExists(user.sessionFile()), c.sessionFileStays);
    EXPECT_EQ(sink.records().size(), 1u);
  }
}

}  // namespace
}  // namespace tormel::testing
