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

namespace tormel::testing {
namespace {

// The manager's side: a datagram socket bound to a path.
class managerSocket {
 public:
  explicit managerSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~managerSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  managerSocket(const managerSocket&) = delete;
  managerSocket& operator=(const managerSocket&) = delete;

  bool bound() const { return bound_; }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buffer[256];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::nullopt : std::optional(std::string(buffer, static_cast<size_t>(got)));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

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
