// Runs `ram-tormel run` as the service manager would and checks its start,
// its single-instance lock, its session file and the ways it ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent/handler.h"
#include "agent/run.h"
#include "agent_harness.h"
#include "test_servers.h"

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

bool lockIsFree(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::string startupLineFor(unsigned short port) {
  return kStamp + "RAM Tormel Linux agent active; local settings at http://127\\.0\\.0\\.1:" +
         std::to_string(port) + "/ \\(no RAM reports until opted in\\)\n";
}

TEST(AgentLifecycle, StartLeavesSessionFileLockAndOneLogLine) {
  agentHome user;
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  EXPECT_EQ(fileMode(user.sessionFile()), 0600);
  EXPECT_EQ(fileMode(user.stateDir()) & ~0700, 0);
  EXPECT_EQ(fileMode(user.lockFile()) & ~0600, 0);
  // The holder's pid, for an uninstall that has to end it.
  EXPECT_EQ(readFile(user.lockFile()), std::to_string(agent->pid()) + "\n");
  EXPECT_FALSE(lockIsFree(user.lockFile()));
  EXPECT_EQ(session->startedBy, "itself");

  ASSERT_TRUE(eventually([&] { return !agent->err().empty(); }));
  std::string line = agentLog(*agent);
  EXPECT_THAT(line, MatchesRegex(startupLineFor(session->port)));
  EXPECT_THAT(line, ::testing::Not(HasSubstr(session->token)));
  EXPECT_EQ(agent->out(), "");

  // The address in the session file opens the page.
  auto page = testing::exchange(session->port,
                                buildRequest("GET", session->url.substr(session->url.find("/?"))));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headerOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("const TOKEN = '" + session->token + "';"));

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
}

TEST(AgentLifecycle, TermIntAndHupEndInOrder) {
  const struct {
    int number;
    std::string name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : cases) {
    SCOPED_TRACE(name);
    agentHome user;
    auto agent = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();
    ASSERT_TRUE(apiCall(*session, "GET", "/api/state"));

    // Nothing is under way, so the shutdown deadline is never reached.
    auto began = steady::now();
    ASSERT_TRUE(agent->signal(number));
    EXPECT_EQ(agent->waitExit(4 * agent::kShutdownDeadline), 0);
    EXPECT_LT(steady::now() - began, agent::kShutdownDeadline);
    EXPECT_FALSE(fileExists(user.sessionFile()));
    EXPECT_TRUE(fileExists(user.lockFile()));
    EXPECT_TRUE(lockIsFree(user.lockFile()));
    EXPECT_TRUE(portRefuses(session->port));
    // The start-up line, and the last one naming why it ended.
    EXPECT_THAT(agentLog(*agent),
                MatchesRegex(startupLineFor(session->port) + kStamp +
                             "RAM Tormel Linux agent stopping: received " + name + "\n"));
  }
}

// The log's last line names why the agent ended, whichever way it was asked.
TEST(AgentLifecycle, AStopThroughTheApiLogsItsReason) {
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/api/exit", "asked to stop \\(\"Stop agent\"\\)"},
      {"/api/exit?reason=uninstall", "uninstalled"},
      {"/api/exit?reason=other", "asked to stop \\(\"Stop agent\"\\)"},
      {"/api/uninstall", "uninstalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    agentHome user;
    auto agent = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();
    auto answer = apiCall(*session, "POST", c.path, "{}");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(agent->waitExit(5s), 0);
    EXPECT_THAT(agentLog(*agent),
                MatchesRegex(startupLineFor(session->port) + kStamp +
                             "RAM Tormel Linux agent stopping: " + c.reason + "\n"));
  }
}

TEST(AgentLifecycle, SignalWithAKeptAliveConnectionStillEndsPromptly) {
  agentHome user;
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  loopbackConnection idle(session->port);
  ASSERT_TRUE(idle.send(buildRequest("GET", "/api/state", {{kTokenHeader, session->token}})));
  ASSERT_TRUE(idle.readAnswer());
  // An idle connection is closed at once, not held to the shutdown deadline.
  auto began = steady::now();
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(4 * agent::kShutdownDeadline), 0);
  EXPECT_LT(steady::now() - began, agent::kShutdownDeadline);
  EXPECT_TRUE(idle.waitClosed(agent::kShutdownDeadline));
}

TEST(AgentLifecycle, SecondAgentIsRefusedAndLeavesTheFirstAlone) {
  agentHome user;
  auto first = user.start("first");
  auto session = user.waitSession();
  ASSERT_TRUE(session) << first->err();

  auto second = user.start("second");
  EXPECT_EQ(second->waitExit(5s), 1);
  EXPECT_THAT(second->err(),
              MatchesRegex(kStamp + "RAM Tormel is already running for this user\n"));
  EXPECT_EQ(second->out(), "");

  EXPECT_EQ(readFile(user.sessionFile()), session->text);
  auto state = apiCall(*session, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);

  ASSERT_TRUE(first->signal(SIGTERM));
  EXPECT_EQ(first->waitExit(5s), 0);
}

TEST(AgentLifecycle, ExitRequestEndsSoonAfterTheAnswerAndKeepsTheSessionFile) {
  agentHome user;
  auto agent = user.start("first");
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  // A connection accepted and answered before the exit request, so that
  // its next request costs no accept during the short pause, even under an
  // emulator.
  loopbackConnection kept(session->port);
  const std::string stateRequest =
      buildRequest("GET", "/api/state", {{kTokenHeader, session->token}});
  ASSERT_TRUE(kept.send(stateRequest));
  auto before = kept.readAnswer();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);

  auto asked = steady::now();
  auto answer = apiCall(*session, "POST", "/api/exit", std::string("{}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"status\":\"stopped\"}\n");
  // Requests during the pause are still served.
  ASSERT_TRUE(kept.send(stateRequest));
  auto during = kept.readAnswer();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);

  // The pause, then the end: no shutdown deadline is waited for.
  EXPECT_EQ(agent->waitExit(4 * agent::kShutdownDeadline), 0);
  EXPECT_GE(steady::now() - asked, agent::kEndDelay);
  EXPECT_LT(steady::now() - asked, agent::kEndDelay + agent::kShutdownDeadline);
  EXPECT_EQ(readFile(user.sessionFile()), session->text);
  EXPECT_TRUE(portRefuses(session->port));
  EXPECT_TRUE(lockIsFree(user.lockFile()));

  // The next start overwrites the stale session with a new port and token.
  auto next = user.start("second");
  auto fresh = user.waitSession(20s, session->token);
  ASSERT_TRUE(fresh) << next->err();
  EXPECT_NE(fresh->token, session->token);
  ASSERT_TRUE(next->signal(SIGTERM));
  EXPECT_EQ(next->waitExit(5s), 0);
}

// The port is the system's pick, which may come round again; the token is
// new every time.
TEST(AgentLifecycle, EveryStartHasANewToken) {
  agentHome user;
  std::set<std::string> tokens;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto agent = user.start("round" + std::to_string(round));
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();
    EXPECT_TRUE(tokens.insert(session->token).second);
    ASSERT_TRUE(agent->signal(SIGINT));
    EXPECT_EQ(agent->waitExit(5s), 0);
  }
}

TEST(AgentLifecycle, ExistingLockFileIsUsedWithItsModeAndTakesThePid) {
  agentHome user;
  ::mkdir((user.home / ".local").c_str(), 0755);
  ::mkdir((user.home / ".local/state").c_str(), 0755);
  ::mkdir(user.stateDir().c_str(), 0755);
  writeFile(user.lockFile(), "left by an earlier agent", 0644);
  auto agent = user.start();
  ASSERT_TRUE(user.waitSession()) << agent->err();
  const pid_t pid = agent->pid();
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
  EXPECT_EQ(readFile(user.lockFile()), std::to_string(pid) + "\n");
  EXPECT_EQ(fileMode(user.lockFile()), 0644);
  EXPECT_EQ(fileMode(user.stateDir()), 0755);
}

TEST(AgentLifecycle, UnwritableSessionFileIsAFatalStartError) {
  agentHome user;
  ::mkdir((user.home / ".local").c_str(), 0700);
  ::mkdir((user.home / ".local/state").c_str(), 0700);
  ::mkdir(user.stateDir().c_str(), 0700);
  ::mkdir(user.sessionFile().c_str(), 0700);
  writeFile(user.sessionFile() + "/occupied", "x");
  auto agent = user.start();
  EXPECT_EQ(agent->waitExit(5s), 1);
  EXPECT_THAT(agent->err(), MatchesRegex(kStamp + ".+\n"));
  EXPECT_THAT(agent->err(), ::testing::Not(HasSubstr("agent active")));
  EXPECT_TRUE(lockIsFree(user.lockFile()));
}

// The flags of each of the agent's descriptors that names a socket or the
// lock file, read from /proc: "target flags" per line.
std::vector<std::pair<std::string, unsigned long>> socketAndLockFlags(pid_t pid) {
  std::vector<std::pair<std::string, unsigned long>> found;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& name : listDir(dir)) {
    char target[512] = {};
    if (::readlink((dir + "/" + name).c_str(), target, sizeof target - 1) <= 0) {
      continue;
    }
    std::string link = target;
    if (link.rfind("socket:", 0) != 0 && link.find("agent.lock") == std::string::npos) {
      continue;
    }
    std::string info = readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + name);
    auto at = info.find("flags:");
    unsigned long flags = at == std::string::npos ? 0 : std::stoul(info.substr(at + 6), nullptr, 8);
    found.emplace_back(link, flags);
  }
  return found;
}

TEST(AgentLifecycle, ListenerConnectionsAndLockAreCloseOnExec) {
  agentHome user;
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  loopbackConnection open(session->port);
  ASSERT_TRUE(open.send(buildRequest("GET", "/api/state", {{kTokenHeader, session->token}})));
  ASSERT_TRUE(open.readAnswer());

  auto descriptors = socketAndLockFlags(agent->pid());
  int sockets = 0;
  bool lock = false;
  for (const auto& [link, flags] : descriptors) {
    SCOPED_TRACE(link);
    EXPECT_NE(flags & O_CLOEXEC, 0u);
    sockets += link.rfind("socket:", 0) == 0;
    lock = lock || link.find("agent.lock") != std::string::npos;
  }
  // The listener (with the server's duplicate) and the accepted connection.
  EXPECT_GE(sockets, 3);
  EXPECT_TRUE(lock);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
}

TEST(AgentLifecycle, WritesThatFindNoReaderNeverEndTheAgent) {
  agentHome user;
  // The start-up line goes to a pipe nobody reads.
  auto agent = user.start("agent", /*brokenStderr=*/true);
  auto session = user.waitSession();
  ASSERT_TRUE(session);
  // A client that resets its connection while the page is on its way.
  for (int i = 0; i < 20; ++i) {
    loopbackConnection rude(session->port);
    ASSERT_TRUE(rude.send(buildRequest("GET", "/?token=" + session->token)));
    linger now{1, 0};
    ::setsockopt(rude.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  auto state = apiCall(*session, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_FALSE(agent->waitExit(0ms));
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
}

// Over HTTPS the executable's own road to the reporting server is taken:
// libcurl opened at run time, the certificate checked against the CA named
// by SSL_CERT_FILE.
TEST(AgentLifecycle, ReportingOnAtStartSendsOneReportAtOnce) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    agentHome user;
    std::optional<testing::certificates> certs;
    if (https) {
      certs = testing::makeCertificates(user.home.path(), {});
      ASSERT_TRUE(certs);
      user.env["SSL_CERT_FILE"] = certs->caFile;
    }
    reportSink sink(user.home, certs ? certs->certFile : "", certs ? certs->keyFile : "");
    ASSERT_NE(sink.port(), 0) << sink.errors();
    user.writeSettings(true, false, sink.url("/status/204"));
    auto agent = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();

    ASSERT_TRUE(eventually([&] { return sink.records().size() >= 1; }, 10s)) << sink.errors();
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], HasSubstr("\"method\": \"POST\""));
    EXPECT_THAT(records[0], HasSubstr("\"path\": \"/status/204\""));
    EXPECT_THAT(records[0], HasSubstr("00112233445566778899aabbccddeeff"));
    // The state shows the success and the start-up line reads the same.
    ASSERT_TRUE(eventually([&] {
      auto state = apiCall(*session, "GET", "/api/state");
      return state && state->body.find("\"last_success\":\"\"") == std::string::npos;
    }));
    auto state = apiCall(*session, "GET", "/api/state");
    ASSERT_TRUE(state);
    EXPECT_THAT(state->body, HasSubstr("\"last_error\":\"\""));
    EXPECT_THAT(agentLog(*agent), MatchesRegex(startupLineFor(session->port)));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink.records().size(), 1u);
    ASSERT_TRUE(agent->signal(SIGTERM));
    EXPECT_EQ(agent->waitExit(5s), 0);
  }
}

TEST(AgentLifecycle, ReportingOffAtStartSendsNothing) {
  agentHome user;
  reportSink sink(user.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  user.writeSettings(false, false, sink.url("/status/204"));
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(sink.records().empty());
  auto state = apiCall(*session, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_THAT(state->body, HasSubstr("\"last_attempt\":\"\""));
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
}

}  // namespace
}  // namespace tormel::testing
