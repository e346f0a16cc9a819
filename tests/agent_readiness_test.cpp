// The agent tells a service manager when it is ready and when it stops,
// through the socket named by NOTIFY_SOCKET, and keeps that variable from
// the programs it runs.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "agent_harness.h"
#include "manager_socket.h"

namespace tormel::testing {
namespace {

TEST(AgentReadiness, ReadyOnceTheSessionFileIsWrittenAndStoppingOnSigterm) {
  agentHome user;
  user.writeSettings(false, false, "http://127.0.0.1:9/api/ram/report");
  // systemctl as the agent runs it: what environment does it get?
  writeFakeTool(user.bin, "systemctl", "env > \"$(dirname \"$0\")/env\"\n");
  const std::string socketPath = user.home / "notify";
  managerSocket manager(socketPath);
  ASSERT_TRUE(manager.bound());
  user.env["NOTIFY_SOCKET"] = socketPath;

  auto agent = user.start();
  EXPECT_EQ(manager.receive(10s), "READY=1") << agent->err();
  // The notice comes after the file: a start that waits for it finds the page.
  auto written = readSession(user.sessionFile());
  ASSERT_TRUE(written.has_value());

  auto session = user.waitSession();
  ASSERT_TRUE(session.has_value());
  auto saved = apiCall(
      *session, "POST", "/api/settings",
      R"({"enabled":false,"start_with_linux":true,"endpoint":"http://127.0.0.1:9/api/ram/report"})");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->status, 200) << saved->body;
  const std::string childEnv = readFile(user.bin + "/env");
  EXPECT_THAT(childEnv, ::testing::HasSubstr("HOME=" + user.home.path()));
  EXPECT_THAT(childEnv, ::testing::Not(::testing::HasSubstr("NOTIFY_SOCKET")));

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(manager.receive(10s), "STOPPING=1");
  EXPECT_EQ(agent->waitExit(10s), 0);
  EXPECT_FALSE(fileExists(user.sessionFile()));
  // Nothing more after the stopping notice.
  EXPECT_EQ(manager.receive(100ms), std::nullopt);
}

TEST(AgentReadiness, AManagerThatIsGoneDoesNotStopTheAgent) {
  agentHome user;
  user.writeSettings(false, false, "http://127.0.0.1:9/api/ram/report");
  user.env["NOTIFY_SOCKET"] = user.home / "nobody-listens";
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session.has_value()) << agent->err();
  auto state = apiCall(*session, "GET", "/api/state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, 200);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(10s), 0);
  // The one start-up line stays the only output.
  EXPECT_THAT(agent->err(), ::testing::Not(::testing::HasSubstr("notify")));
}

}  // namespace
}  // namespace tormel::testing
