// A reporting server that misbehaves: each attempt toward it must end with
// a recorded error within the attempt's 8 seconds, and the agent must stay
// healthy, answering meanwhile and reporting to a good server right after.

#include "fault_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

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

}  // namespace
}  // namespace tormel::testing
