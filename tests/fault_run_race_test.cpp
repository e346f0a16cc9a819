// Many `ram-tormel run` processes of one user released at the same instant:
// exactly one becomes the agent, every other one fails with the lock's
// message and leaves the winner's session file alone.

#include "fault_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

namespace tormel::testing {
namespace {

using ::testing::MatchesRegex;

constexpr int kStarts = 200;
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Children that wait at a gate until all of them exist, then exec together.
class gatedStarts {
 public:
  gatedStarts(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const tempDir& dir, int count)
      : dir_(dir) {
    tormel::testing::execArrays exec(args, env);
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
      return;
    }
    for (int i = 0; i < count; ++i) {
      std::string errFile = errPath(i);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        int in = ::open("/dev/null", O_RDWR);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(in, 1);
        ::dup2(err, 2);
        char byte = 0;
        // Blocks until the parent closes its end: then all go at once.
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close_range(3, ~0u, 0);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
      }
      if (pid < 0) {
        break;
      }
      pids_.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    status_.assign(pids_.size(), std::nullopt);
  }
  ~gatedStarts() {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (!status_[i]) {
        ::kill(pids_[i], SIGKILL);
        int ignored = 0;
        ::waitpid(pids_[i], &ignored, 0);
      }
    }
  }
  gatedStarts(const gatedStarts&) = delete;
  gatedStarts& operator=(const gatedStarts&) = delete;

  std::size_t size() const { return pids_.size(); }
  pid_t pid(std::size_t i) const { return pids_[i]; }
  std::string err(std::size_t i) const { return readFile(errPath(static_cast<int>(i))); }

  // Reaps whatever has ended; the count of those still running.
  std::size_t reap() {
    std::size_t running = 0;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      int raw = 0;
      if (!status_[i] && ::waitpid(pids_[i], &raw, WNOHANG) == pids_[i]) {
        status_[i] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
      running += status_[i] ? 0 : 1;
    }
    return running;
  }
  const std::optional<int>& status(std::size_t i) const { return status_[i]; }

 private:
  std::string errPath(int i) const { return dir_ / ("run-" + std::to_string(i) + ".err"); }

  const tempDir& dir_;
  std::vector<pid_t> pids_;
  std::vector<std::optional<int>> status_;
};

TEST(FaultRunRace, ManySimultaneousStartsLeaveExactlyOneAgent) {
  agentHome user;
  user.writeSettings(false, false, "https://reports.example/api/ram/report");
  tempDir logs;
  gatedStarts starts({agentExecutable(), "run"}, user.env, logs, kStarts);
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kStarts));

  // Every loser ends by itself; the winner serves on.
  ASSERT_TRUE(eventually([&] { return starts.reap() <= 1; }, 60s))
      << starts.reap() << " still running";
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(starts.reap(), 1u);

  std::size_t winner = 0;
  const std::string lost = kStamp + "RAM Tormel is already running for this user\n";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (!starts.status(i)) {
      winner = i;
      continue;
    }
    EXPECT_EQ(*starts.status(i), 1) << "start " << i << ": " << starts.err(i);
    EXPECT_THAT(starts.err(i), MatchesRegex(lost)) << "start " << i;
  }

  // The session file on disk is the winner's: its port is the one the
  // winner logged, it answers, and the token in the file is accepted.
  auto session = user.waitSession(10s);
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return !starts.err(winner).empty(); }));
  std::smatch match;
  std::string line = starts.err(winner);
  ASSERT_TRUE(std::regex_search(line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/ "))) << line;
  EXPECT_EQ(std::stoi(match[1]), session->port);
  // The losers wrote nothing beside the winner's files; the history is made
  // only once the lock is held.
  EXPECT_THAT(listDir(user.stateDir()),
              ::testing::ElementsAre("agent.lock", "history.jsonl", "session.json"));
  auto state = fetchSnapshot(*session);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["enabled"], false);
  auto refused = testing::exchange(
      session->port, buildRequest("GET", "/api/state", {{kTokenHeader, std::string(64, '0')}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  ASSERT_EQ(::kill(starts.pid(winner), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return starts.reap() == 0; }, 5s));
  EXPECT_EQ(starts.status(winner), 0);
  EXPECT_FALSE(fileExists(user.sessionFile()));
}

}  // namespace
}  // namespace tormel::testing
