// The agent's connection time-outs at their real values, and a settings
// change stuck in systemctl: each case is its own test so that CTest runs
// the slow ones side by side.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "agent_harness.h"
#include "httpserver/server.h"

namespace tormel::testing {
namespace {

// The agent runs its server with the server's own time-outs. Each case's
// upper bound is the next larger of them, which would end the connection
// if the one under test did not; the lower bound is the one under test.
const httpserver::serverOptions kServer;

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
  auto began = steady::now();  // the header time-out counts from the accept, after this
  loopbackConnection client(session.port);
  EXPECT_TRUE(client.waitClosed(kServer.requestTimeout));
  EXPECT_GE(steady::now() - began, kServer.headerTimeout);
  EXPECT_LT(steady::now() - began, kServer.requestTimeout);
}

TEST_F(AgentTimeouts, StalledBodyIsDroppedByEightSeconds) {
  auto began = steady::now();  // the request time-out counts from the accept
  loopbackConnection client(session.port);
  ASSERT_TRUE(client.send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          std::string(kTokenHeader) + ": " + session.token +
                          "\r\nContent-Length: 100\r\n\r\n{\"enabled\":"));
  // Past the header time-out: the header is complete, the body is what waits.
  EXPECT_FALSE(client.waitClosed(kServer.headerTimeout + 1s));
  EXPECT_TRUE(client.waitClosed(kServer.idleTimeout));
  EXPECT_GE(steady::now() - began, kServer.requestTimeout);
  EXPECT_LT(steady::now() - began, kServer.idleTimeout);
  EXPECT_EQ(client.readAnswer(0ms), std::nullopt);
}

TEST_F(AgentTimeouts, IdleKeptAliveConnectionIsClosedAfterAboutFifteenSeconds) {
  loopbackConnection client(session.port);
  auto began = steady::now();  // the idle time-out counts from the answer, after this
  ASSERT_TRUE(client.send(buildRequest("GET", "/api/state", {{kTokenHeader, session.token}})));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The idle time-out is the longest there is: no other ends the
  // connection, and twice it is ample for it to have done so.
  EXPECT_TRUE(client.waitClosed(2 * kServer.idleTimeout));
  EXPECT_GE(steady::now() - began, kServer.idleTimeout);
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
