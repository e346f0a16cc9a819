#include "agent/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/agent.h"
#include "base/account.h"
#include "localstate/files.h"
#include "localstate/paths.h"
#include "localstate/settings.h"
#include "raw_http_server.h"
#include "testsupport.h"

namespace tormel::agent {
namespace {

using tormel::testing::fileExists;
using tormel::testing::fileMode;
using tormel::testing::readFile;
using tormel::testing::tempDir;
using tormel::testing::writeFile;

localstate::settings someSettings() {
  return {"00112233445566778899aabbccddeeff", "https://reports.example/api/ram/report", false,
          false};
}

// True when another open file description can take the lock at once.
bool lockIsFree(const std::string& file) {
  // flock conflicts between open file descriptions, even within one process, so this second open
  // sees a lock the agent under test still holds. There is no O_CREAT: a missing lock file reads
  // as not free.
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // LOCK_NB makes a held lock fail at once instead of stalling the test. A lock gained here goes
  // again with the close.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(StartupLine, IsStampedInLocalTimeAndShowsThePortOnly) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv runs, which may overwrite or free the text that getenv pointed to.
  std::string previous = saved ? saved : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  // 2024-05-01 11:04:05 UTC
  std::string line = startupLine(8080, 1714561445);
  // TZ belongs to the whole process, so later tests need it back, or unset if it was unset. saved
  // serves only as a flag here; the text comes from the copy.
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // 11:04:05 UTC plus two hours gives 13:04:05, and the port passed in appears in the URL.
  EXPECT_EQ(line,
            "2024/05/01 13:04:05 RAM Tormel Linux agent active; local settings at "
            "http://127.0.0.1:8080/ (no RAM reports until opted in)\n");
}

// Members are built in the order they are declared: where needs root's path and self needs where,
// so the order must stay. Each test gets a new fixture, hence an agent that has not run.
class RunFailure : public ::testing::Test {
 protected:
  tempDir root;
  // The state path has two levels that do not exist yet, so a plain file named "state" can block
  // the way to the directory below it.
  localstate::paths where =
      localstate::pathsFor(root.path(), root.path() + "/config", root.path() + "/state/deeper");
  agent self{someSettings(), where};
};

TEST_F(RunFailure, StateDirectoryThatCannotBeMadeStopsBeforeTheLock) {
  writeFile(root / "state", "a file in the way");
  auto outcome = self.run();
  ASSERT_FALSE(outcome.ok());
  // The error names the parent that could not be made, not the full state path. Only the start is
  // compared, which leaves out the system's own reason.
  EXPECT_THAT(outcome.error().text, ::testing::StartsWith("mkdir " + root / "state"));
  EXPECT_EQ(self.listener, -1);
  EXPECT_TRUE(self.token.empty());
}

// The gate goes by the uid of each connection's socket; where every
// account outside shows as this one's overflow uid, it would pass them all,
// so nothing starts: no directory, no lock, no listener.
TEST_F(RunFailure, NothingStartsWhereUidsCannotBeToldApart) {
  const auto said = testing::inUnmappedNamespace([&] {
    auto outcome = self.run();
    return (outcome ? std::string("ran") : outcome.error().text) +
           (fileExists(where.stateDir) ? "; state directory made" : "") +
           (self.listener != -1 ? "; listening" : "");
  });
  if (!said) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  EXPECT_EQ(*said, account::kIndistinct);
}

TEST_F(RunFailure, LockFileThatCannotBeOpenedNamesItsPath) {
  ASSERT_TRUE(localstate::makeDirectories(where.lockFile).ok());  // a directory in its place
  auto outcome = self.run();
  ASSERT_FALSE(outcome.ok());
  // The colon after the path pins the whole path, so a longer name beginning the same way would
  // not pass.
  EXPECT_THAT(outcome.error().text, ::testing::StartsWith("open " + where.lockFile + ": "));
}

// Whatever stands in the lock file's place that is not a regular file stops
// the start before anything is listened on; no link is followed, so the
// place a link points to stays as it was.
TEST_F(RunFailure, LockFileMustBeARegularFileAndNoLinkIsFollowed) {
  struct lockCase {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // Its directory exists but the file does not, so opening through the dangling link with O_CREAT
  // would create it. The checks after run would then find it.
  const std::string target = root / "elsewhere/agent.lock";
  const std::string existing = root / "existing";
  const std::string linkError =
      "lock file " + where.lockFile + " is a symbolic link, not a regular file";
  const std::string notRegular = "lock file " + where.lockFile + " is not a regular file";
  const lockCase cases[] = {
      {"dangling_link", [&] { std::filesystem::create_symlink(target, where.lockFile); },
       linkError},
      {"link_to_a_file", [&] { std::filesystem::create_symlink(existing, where.lockFile); },
       linkError},
      {"link_to_a_directory",
       [&] { std::filesystem::create_directory_symlink(root / "elsewhere", where.lockFile); },
       linkError},
      // Opened without O_NONBLOCK a FIFO would stall here for good.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(where.lockFile.c_str(), 0600), 0); }, notRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty "elsewhere" and a rewritten "existing", so a change made
    // through one link cannot hide in the next case.
    std::filesystem::remove_all(root / "elsewhere");
    ASSERT_TRUE(localstate::makeDirectories(root / "elsewhere").ok());
    ASSERT_TRUE(localstate::makeDirectories(where.stateDir).ok());
    writeFile(existing, "someone's file", 0644);
    c.make();
    // A new agent for each case, so the listener and token checked below come from this run alone.
    agent fresh{someSettings(), where};
    auto outcome = fresh.run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, c.error);
    EXPECT_EQ(fresh.listener, -1);
    EXPECT_TRUE(fresh.token.empty());
    EXPECT_FALSE(fileExists(target));
    // Also covers the link to a directory, where a stray file could carry a name other than the
    // target's.
    EXPECT_TRUE(tormel::testing::listDir(root / "elsewhere").empty());
    EXPECT_EQ(readFile(existing), "someone's file");
    EXPECT_EQ(fileMode(existing), 0644);
    EXPECT_FALSE(fileExists(where.sessionFile));
    // Removes the link or FIFO itself, not what a link points to. The next case needs the name
    // free, since create_symlink and mkfifo fail on one that is taken.
    std::filesystem::remove(where.lockFile);
  }
}

TEST_F(RunFailure, HeldLockMeansAlreadyRunningAndTouchesNothing) {
  ASSERT_TRUE(localstate::makeDirectories(where.stateDir).ok());
  writeFile(where.lockFile, "kept as it is", 0644);
  writeFile(where.sessionFile, "the first agent's session");
  // Plays the first agent: a lock on this separate open file description blocks run although both
  // are in one process.
  int holder = ::open(where.lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  auto outcome = self.run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text, "RAM Tormel is already running for this user");
  EXPECT_EQ(self.listener, -1);
  EXPECT_EQ(readFile(where.sessionFile), "the first agent's session");
  // Content and mode together show that a refused start neither truncates the file nor tightens
  // its 0644 to something private.
  EXPECT_EQ(readFile(where.lockFile), "kept as it is");
  EXPECT_EQ(fileMode(where.lockFile), 0644);
  ::close(holder);
}

TEST_F(RunFailure, SessionFileThatCannotBeWrittenReleasesListenerAndLock) {
  // A directory that is not empty cannot be renamed over.
  ASSERT_TRUE(localstate::makeDirectories(where.sessionFile + "/occupied").ok());
  auto outcome = self.run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().text.empty());
  // The token and the listener's number stay set after the failure, which proves that run had
  // passed those steps.
  EXPECT_EQ(self.token.size(), 64u);
  ASSERT_GE(self.listener, 0);
  // F_GETFD fails on a number that is no longer an open descriptor.
  EXPECT_EQ(::fcntl(self.listener, F_GETFD), -1) << "listener still open";
  // Nor does any copy of it listen on.
  ASSERT_NE(self.port, 0);
  EXPECT_FALSE(self.server);
  EXPECT_FALSE(cli::testing::somethingListens(self.port))
      << "port " << self.port << " still listening";
  // self is still alive here, so the lock was let go by the failed run and not by the agent's
  // destructor.
  EXPECT_TRUE(lockIsFree(where.lockFile));
  EXPECT_TRUE(fileExists(where.sessionFile + "/occupied"));
  EXPECT_TRUE(fileExists(where.lockFile));
  // The lock file is created private when it is new.
  EXPECT_EQ(fileMode(where.lockFile) & ~0600, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test: no file with such
  // a name may stay behind.
  for (const auto& name : tormel::testing::listDir(where.stateDir)) {
    EXPECT_EQ(name.rfind(".ram-tormel-", 0), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace tormel::agent
