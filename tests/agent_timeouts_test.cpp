// The agent's connection time-outs at their real values, and a settings
// change stuck in systemctl: each case is its own test so that CTest runs
// the slow ones side by side.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "agent_harness.h"

namespace tormel::testing {
namespace {

class AgentTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    process = user.start();
    auto found = user.waitSession();
    ASSERT_TRUE(found) << process->err();
    session = *found;
  }
  void TearDown() override {
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitExit(5s), 0);
  }

  agentHome user;
  std::unique_ptr<backgroundProcess> process;
  sessionRecord session;
};

TEST_F(AgentTimeouts, SilentConnectionIsClosedAfterAboutThreeSeconds) {
  loopbackConnection client(session.port);
  auto began = steady::now();
  EXPECT_TRUE(client.waitClosed(6s));
  EXPECT_GE(msSince(began), 2800);
  EXPECT_LT(msSince(began), 4500);
}

TEST_F(AgentTimeouts, StalledBodyIsDroppedByEightSeconds) {
  loopbackConnection client(session.port);
  auto began = steady::now();
  ASSERT_TRUE(client.send("POST /api/settings HTTP/1.1\r\nHost: x\r\n" + std::string(kTokenHeader) +
                          ": " + session.token + "\r\nContent-Length: 100\r\n\r\n{\"enabled\":"));
  // Past the header time-out: the header is complete, the body is what waits.
  EXPECT_FALSE(client.waitClosed(4s));
  EXPECT_TRUE(client.waitClosed(6s));
  EXPECT_GE(msSince(began), 7500);
  EXPECT_LT(msSince(began), 9500);
  EXPECT_EQ(client.readAnswer(0ms), std::nullopt);
}

TEST_F(AgentTimeouts, IdleKeptAliveConnectionIsClosedAfterAboutFifteenSeconds) {
  loopbackConnection client(session.port);
  ASSERT_TRUE(client.send(buildRequest("GET", "/api/state", {{kTokenHeader, session.token}})));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto began = steady::now();
  EXPECT_TRUE(client.waitClosed(20s));
  EXPECT_GE(msSince(began), 14500);
  EXPECT_LT(msSince(began), 17000);
}

TEST_F(AgentTimeouts, SettingsChangeStuckInSystemctlDelaysNeitherA403NorThePage) {
  writeFile(user.bin + "/hold", "");
  auto change = std::async(std::launch::async, [this] {
    return apiCall(session, "POST", "/api/settings",
                   std::string(R"({"start_with_linux":true,"endpoint":"https://a.example/r"})"));
  });
  ASSERT_TRUE(eventually([&] { return !user.systemctlLog().empty(); }));

  // Both come back while systemctl still holds the change.
  auto refused = testing::exchange(session.port, buildRequest("GET", "/api/state"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto page = testing::exchange(session.port, buildRequest("GET", "/?token=" + session.token));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(change.wait_for(0s), std::future_status::timeout);

  writeFile(user.bin + "/release", "");
  auto saved = change.get();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
}

}  // namespace
}  // namespace tormel::testing
