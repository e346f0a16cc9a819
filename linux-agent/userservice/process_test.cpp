#include "userservice/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_path.h"
#include "testsupport.h"

namespace tormel::userservice {
namespace {

using testing::tempDir;

// Each program gets the real tools after its own directory, so scripts can
// use them.
class RunTest : public ::testing::Test {
 public:
  // The test's directory comes first, so a script named env shadows the system's own.
  void SetUp() override { path_.set(dir_.path() + ":/usr/bin:/bin"); }

  // Must stay public, as childDescriptors calls it from outside the class. The body needs its own
  // newlines.
  void script(const std::string& name, const std::string& body) {
    testing::writeFile(dir_ / name, "#!/bin/sh\n" + body, 0755);
  }

  // For programs that are expected to start. A failed start is recorded as a test failure, and the
  // empty result handed back then has exit status 0, so it says nothing about the program.
  completed run(const std::string& program, const std::vector<std::string>& args = {},
                outputMode output = outputMode::captured) {
    auto got = runAndWait(program, args, output);
    EXPECT_TRUE(got.ok()) << got.error().text;
    return got.ok() ? *got : completed{};
  }

  // Declared before path_ and so destroyed after it: PATH is dealt with before the directory it
  // names.
  tempDir dir_;
  testing::scopedPath path_;
};

// ----- PATH lookup ---------------------------------------------------------

struct lookupCase {
  const char* name;
  // "@" stands for the test's directory; nullopt leaves PATH unset.
  std::optional<std::string> path;
  std::string want;  // "@..." path, or the error text when it starts with "exec:"
};

// googletest finds this by argument-dependent lookup and shows the case by its name instead of its
// raw bytes.
void PrintTo(const lookupCase& c, std::ostream* out) {
  *out << c.name;
}

class LookupTest : public ::testing::TestWithParam<lookupCase> {};

std::string expand(std::string text, const std::string& root) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root);
    // Steps over the text just put in, so an "@" inside root is not expanded again and the loop
    // ends. With root /tmp/t, "@/exec:@/exec2" becomes "/tmp/t/exec:/tmp/t/exec2".
    at += root.size();
  }
  return text;
}

// The same tree is built for every case, and only PATH differs. "@/empty" is not created at all,
// so it stands for a PATH element that does not exist.
TEST_P(LookupTest, FindsLikeTheShell) {
  const lookupCase& c = GetParam();
  tempDir root;
  testing::writeFile(root / "exec/prog", "#!/bin/sh\n", 0755);
  testing::writeFile(root / "exec2/prog", "#!/bin/sh\n", 0755);
  testing::writeFile(root / "plain/prog", "#!/bin/sh\n", 0644);
  testing::writeFile(root / "owneronly/prog", "#!/bin/sh\n", 0700);
  testing::writeFile(root / "groupx/prog", "#!/bin/sh\n", 0610);
  // A directory with its execute bits set passes the access check, so only the test for a regular
  // file can turn it down.
  std::filesystem::create_directories(root / "isdir/prog");
  ::chmod((root / "isdir/prog").c_str(), 0755);
  std::filesystem::create_directories(root / "link");
  // The lookup checks what the link points to but gives back the path of the link itself, hence
  // "@/link/prog" as the expected answer.
  std::filesystem::create_symlink(root / "exec/prog", root / "link/prog");
  std::filesystem::create_directories(root / "dangling");
  std::filesystem::create_symlink(root / "nowhere/prog", root / "dangling/prog");
  testing::writeFile(root / "cwd/prog", "#!/bin/sh\n", 0755);

  testing::scopedPath path;
  if (c.path) {
    path.set(expand(*c.path, root.path()));
  } else {
    path.unset();
  }
  // This directory holds a prog of its own, so an empty element or "." finds ./prog. It also gives
  // the cases with an empty or unset PATH something they would wrongly find if the current
  // directory were searched.
  testing::scopedDirectory cwd(root / "cwd");

  auto got = findOnPath("prog");
  std::string want = expand(c.want, root.path());
  // An expected path starts with the root directory or "./", so it cannot be taken for an error
  // text.
  if (want.rfind("exec:", 0) == 0) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text, want);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, want);
  }
}

const char* kProgNotFound = "exec: \"prog\": executable file not found in $PATH";

// "@/empty::@/exec" splits into "@/empty", "" and "@/exec"; the middle one gives ./prog before the
// third is reached. "@/empty:" leaves an empty rest after the colon, which is still looked up. A
// PATH that is empty as a whole is different: it has no elements and finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Path, LookupTest,
    ::testing::Values(lookupCase{"first_directory", "@/exec:@/exec2", "@/exec/prog"},
                      lookupCase{"second_directory", "@/empty:@/exec2", "@/exec2/prog"},
                      lookupCase{"not_executable_skipped", "@/plain:@/exec2", "@/exec2/prog"},
                      lookupCase{"owner_execute_bit", "@/owneronly", "@/owneronly/prog"},
                      lookupCase{"directory_skipped", "@/isdir:@/exec", "@/exec/prog"},
                      lookupCase{"symlink_followed", "@/link", "@/link/prog"},
                      lookupCase{"dangling_symlink_skipped", "@/dangling:@/exec2", "@/exec2/prog"},
                      lookupCase{"trailing_slash", "@/exec/", "@/exec/prog"},
                      lookupCase{"empty_element_is_cwd", "@/empty::@/exec", "./prog"},
                      lookupCase{"leading_empty_element", ":@/exec", "./prog"},
                      lookupCase{"trailing_empty_element", "@/empty:", "./prog"},
                      lookupCase{"empty_path_finds_nothing", "", kProgNotFound},
                      lookupCase{"dot_element", "@/empty:.", "./prog"},
                      lookupCase{"nothing_found", "@/empty:@/plain:@/isdir", kProgNotFound},
                      lookupCase{"unset_path", std::nullopt, kProgNotFound}),
    [](const ::testing::TestParamInfo<lookupCase>& param) {
      // googletest accepts only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(param.param.name);
    });

TEST(LookupTest, NameWithSlashIsUsedAsGiven) {
  tempDir root;
  testing::writeFile(root / "prog", "#!/bin/sh\n", 0755);
  testing::writeFile(root / "plain", "#!/bin/sh\n", 0644);
  testing::scopedPath path;
  // Nothing can be found through this PATH, so a hit proves that a name with a slash bypasses the
  // search.
  path.set("/nonexistent");
  auto got = findOnPath(root / "prog");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, root / "prog");
  // A file without an execute bit, a missing file and a directory all get the same message.
  for (const std::string& bad : {root / "plain", root / "missing", root.path()}) {
    auto refused = findOnPath(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().text, "exec: \"" + bad + "\": not an executable file");
  }
}

TEST(LookupTest, EmptyNameIsNotFound) {
  auto got = findOnPath("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "exec: \"\": executable file not found in $PATH");
}

// ----- running ---------------------------------------------------------------

TEST_F(RunTest, CollectsBothStreamsInOrder) {
  // The streams alternate line by line. The expected order holds only because both are the same
  // pipe; with one pipe each, the order between them would be lost.
  script("talk", "echo one\necho two >&2\necho three\nprintf four >&2\n");
  completed got = run("talk");
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.output, "one\ntwo\nthree\nfour");
}

TEST_F(RunTest, CollectsOutputLargerThanAPipe) {
  script("flood",
         "head -c 1048576 /dev/zero | tr '\\0' a\n"
         "head -c 1048576 /dev/zero | tr '\\0' b >&2\n");
  completed got = run("flood");
  // Two MiB are far more than a pipe holds, so the script blocks unless the caller reads while it
  // runs; waiting first would hang both. The first byte that is not "a" sits at 1048576 and the
  // last that is not "b" at 1048575, so the halves meet exactly there.
  ASSERT_EQ(got.output.size(), 2u << 20);
  EXPECT_EQ(got.output.find_first_not_of('a'), 1u << 20);
  EXPECT_EQ(got.output.find_last_not_of('b'), (1u << 20) - 1);
}

TEST_F(RunTest, PassesArgumentsVerbatim) {
  script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  // Each of these would change if a shell came between: the empty argument would vanish, $HOME and
  // * would expand, and "a b" would split. The brackets show where each argument begins and ends.
  completed got = run("args", {"a b", "", "'q'", "$HOME", "*", "--user", "x\ny"});
  EXPECT_EQ(got.output, "[a b][]['q'][$HOME][*][--user][x\ny]");
}

TEST_F(RunTest, ProgramSeesItsBareNameAsArgvZero) {
  // A link to the shell binary, not a script: for a script the kernel puts the interpreter in
  // argv[0], and the bare name would be lost.
  std::filesystem::create_symlink("/bin/sh", dir_ / "fakesh");
  completed got = run("fakesh", {"-c", "printf '%s' \"$0\""});
  EXPECT_EQ(got.output, "fakesh");
}

TEST_F(RunTest, InheritsTheEnvironment) {
  ::setenv("TORMEL_PROCESS_PROBE", "some value", 1);
  script("env", "printf '%s' \"$TORMEL_PROCESS_PROBE\"\n");
  completed got = run("env");
  ::unsetenv("TORMEL_PROCESS_PROBE");
  EXPECT_EQ(got.output, "some value");
}

TEST_F(RunTest, ReportsExitStatus) {
  script("exits", "echo leaving\nexit \"$1\"\n");
  // 127 is an ordinary exit status here and not a sign of a failed exec, and 255 is the highest
  // that a wait status can carry.
  for (int code : {0, 1, 2, 3, 42, 127, 255}) {
    completed got = run("exits", {std::to_string(code)});
    EXPECT_EQ(got.exitStatus, code);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.output, "leaving\n");
  }
}

TEST_F(RunTest, ReportsTheSignalThatEndedIt) {
  // $$ is the script's own shell, so the signal ends it before the last echo, while the output
  // already in the pipe is still collected.
  script("dies", "echo before\nkill -\"$1\" $$\necho after\n");
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    completed got = run("dies", {std::to_string(sig)});
    EXPECT_EQ(got.signal, sig);
    EXPECT_EQ(got.output, "before\n");
  }
}

TEST_F(RunTest, ProgramNotFound) {
  // Drops the system directories, so that a systemctl installed on the machine is not found.
  path_.set(dir_.path());
  auto got = runAndWait("systemctl", {"--user"}, outputMode::captured);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "exec: \"systemctl\": executable file not found in $PATH");
}

// glibc's posix_spawn learns of a failed exec from its child through the
// memory they share; qemu-user runs that child as a fork of its own, so
// under the emulator a failed exec shows only as the child's exit 127.
bool execFailuresSeen() {
  return tormel::testing::targetEmulator().empty();
}
constexpr const char* kSpawnUnderEmulator =
    "qemu-user runs posix_spawn's child without shared memory, so a failed exec is not seen";

TEST_F(RunTest, ExecFailureIsAnError) {
  if (!execFailuresSeen()) {
    GTEST_SKIP() << kSpawnUnderEmulator;
  }
  testing::writeFile(dir_ / "broken", "#!/nonexistent/interpreter\n", 0755);
  // The script exists and is executable, so the lookup succeeds and exec is what fails. ENOENT is
  // about the interpreter, yet the message names the path that was found.
  auto got = runAndWait("broken", {}, outputMode::captured);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "fork/exec " + (dir_ / "broken") + ": " + std::strerror(ENOENT));

  // A file the kernel cannot run at all.
  testing::writeFile(dir_ / "garbage", "no interpreter line\n", 0755);
  // posix_spawn, unlike execvp, does not fall back to running such a file with /bin/sh, so ENOEXEC
  // comes through.
  got = runAndWait("garbage", {}, outputMode::discarded);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "fork/exec " + (dir_ / "garbage") + ": " + std::strerror(ENOEXEC));
}

// The descriptors of a running child, read from outside while it waits, so
// that no tool of the child's own adds or moves one.
std::map<int, std::string> childDescriptors(RunTest& test, const tempDir& dir, outputMode mode) {
  std::string pidFile = dir / "pid";
  std::string go = dir / "go";
  // A test may call this twice with the same directory. A leftover pid file would point to a
  // process that has ended, and a leftover go file would release the new child at once.
  std::remove(pidFile.c_str());
  std::remove(go.c_str());
  // The pid is written under another name and then moved, so the file appears with its content
  // complete. The wait is bounded at 400 rounds of 25 ms, about 10 seconds, so the child ends even
  // when nobody writes the go file.
  test.script("hold", "echo $$ > " + pidFile + ".tmp\nmv " + pidFile + ".tmp " + pidFile +
                          "\ni=0\nwhile [ ! -e " + go +
                          " ] && [ $i -lt 400 ]; do sleep 0.025; i=$((i+1)); done\n");
  std::optional<Result<completed>> outcome;
  // runAndWait returns only when the child has ended, and the child waits for this thread, so the
  // run needs a thread of its own. outcome may be read only after the join.
  std::thread runner([&] { outcome.emplace(runAndWait("hold", {}, mode)); });

  std::map<int, std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testing::fileExists(pidFile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string pid = testing::readFile(pidFile);
  // Without a complete line the map stays empty, but the go file is still written below, so the
  // join is reached in either case.
  if (!pid.empty() && pid.back() == '\n') {
    pid.pop_back();
    std::string fdDir = "/proc/" + pid + "/fd";
    for (const std::string& name : testing::listDir(fdDir)) {
      // readlink does not end its result with a null byte; the zeroed array and the byte held back
      // do.
      char link[512] = {};
      if (::readlink((fdDir + "/" + name).c_str(), link, sizeof link - 1) > 0) {
        seen[std::stoi(name)] = link;
      }
    }
  }
  testing::writeFile(go, "");
  runner.join();
  EXPECT_TRUE(outcome && outcome->ok());
  return seen;
}

TEST_F(RunTest, StdinIsTheNullDevice) {
  for (outputMode mode : {outputMode::captured, outputMode::discarded}) {
    // A descriptor that was not seen reads as an empty string through operator[], so it fails the
    // comparison.
    auto seen = childDescriptors(*this, dir_, mode);
    EXPECT_EQ(seen[0], "/dev/null");
  }
  // And reading it ends at once.
  script("input", "cat\necho end\n");
  EXPECT_EQ(run("input").output, "end\n");
}

TEST_F(RunTest, DiscardedOutputGoesToTheNullDevice) {
  auto seen = childDescriptors(*this, dir_, outputMode::discarded);
  EXPECT_EQ(seen[1], "/dev/null");
  EXPECT_EQ(seen[2], "/dev/null");

  script("quiet", "echo loud\necho louder >&2\nexit 3\n");
  completed got = run("quiet", {}, outputMode::discarded);
  EXPECT_EQ(got.exitStatus, 3);
  EXPECT_EQ(got.output, "");
}

TEST_F(RunTest, CapturedOutputSharesOnePipe) {
  auto seen = childDescriptors(*this, dir_, outputMode::captured);
  // The link text of a pipe holds its inode number, as in "pipe:[1234]", so equal texts on 1 and 2
  // mean the same pipe and not just two pipes.
  EXPECT_EQ(seen[1].rfind("pipe:", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], seen[1]);
}

// Descriptors the test opens without close-on-exec, at a low and a high
// number, must not reach the child, in either mode; nor may any other.
TEST_F(RunTest, NoDescriptorAbove2ReachesTheChild) {
  std::string marker = dir_ / "leak-marker";
  testing::writeFile(marker, "x");
  int low = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(low, 3);
  // dup2 never carries close-on-exec over, so exec alone would leave 200 open in the child; only
  // an explicit close before it keeps it out.
  ASSERT_EQ(::dup2(low, 200), 200);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  for (outputMode mode : {outputMode::captured, outputMode::discarded}) {
    auto seen = childDescriptors(*this, dir_, mode);
    // Had the listing failed, the map would be empty and the loop below would pass without
    // checking anything.
    ASSERT_TRUE(seen.count(0) && seen.count(1) && seen.count(2));
    for (const auto& [number, where] : seen) {
      // Besides the standard three, only the shell's hold on its script.
      if (number > 2) {
        EXPECT_EQ(where, dir_ / "hold") << number;
      }
    }
  }
  ::close(low);
  ::close(200);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(RunTest, LeavesNoDescriptorOpenInTheCaller) {
  script("talk", "echo hi\necho ho >&2\n");
  testing::writeFile(dir_ / "broken", "#!/nonexistent/interpreter\n", 0755);
  std::size_t before = tormel::testing::openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    run("talk");
    run("talk", {}, outputMode::discarded);
    // Under the emulator the failed exec looks like a program that ran and exited with 127, which
    // counts as a completed run.
    EXPECT_EQ(runAndWait("broken", {}, outputMode::captured).ok(), !execFailuresSeen());
    EXPECT_FALSE(runAndWait("missing", {}, outputMode::captured).ok());
  }
  EXPECT_EQ(tormel::testing::openDescriptorCount(), before);
}

// A closed stdin in the caller makes pipe2 hand out descriptor 0; the child
// must still get /dev/null there and its output in the pipe.
TEST_F(RunTest, WorksWhenTheCallerHasNoStdin) {
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  script("input", "readlink /proc/$$/fd/0\necho out\necho err >&2\n");
  auto got = runAndWait("input", {}, outputMode::captured);
  // Standard input is put back before the result is checked, since a failing ASSERT returns at
  // once and would leave it closed for later tests.
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->output, "/dev/null\nout\nerr\n");
}

std::string statusLine(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) == 0) {
      return line.substr(key.size());
    }
  }
  return "";
}

// The agent ignores SIGPIPE and may block signals in its threads; neither
// may be handed on to the programs it runs.
TEST_F(RunTest, ChildStartsWithDefaultSignals) {
  // Both settings would otherwise pass to the child: an ignored signal stays ignored across exec,
  // and the mask comes from the thread that starts the program.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  // cat reports on itself: what it shows is what exec handed on.
  completed got = run("cat", {"/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  const std::string& status = got.output;

  // The masks are hexadecimal, with signal n at bit n - 1: SIGPIPE is 13, so its bit is 0x1000.
  // Only that bit is checked among the ignored signals, because others that the caller ignores are
  // passed on; the blocked mask must be all zero.
  unsigned long long ignored = std::strtoull(statusLine(status, "SigIgn:").c_str(), nullptr, 16);
  unsigned long long blocked = std::strtoull(statusLine(status, "SigBlk:").c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(blocked, 0u) << status;
}

// Many runs at once from separate threads each get their own output.
TEST_F(RunTest, ConcurrentRunsKeepTheirOutputApart) {
  script("echoer", "echo \"$1\"\necho \"$1\" >&2\n");
  std::vector<std::thread> threads;
  // One slot for each run, sized up front so that no thread moves the vector. Thread 3 in its
  // round 2 writes slot 17 and no other thread does, so no lock is needed.
  std::vector<std::string> outputs(8 * 5);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto got = runAndWait("echoer", {std::to_string(t * 5 + i)}, outputMode::captured);
        outputs[static_cast<std::size_t>(t * 5 + i)] = got.ok() ? got->output : got.error().text;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], std::to_string(i) + "\n" + std::to_string(i) + "\n");
  }
}

// Does nothing, but has to be a real handler: an ignored signal would not interrupt a system call.
void noteSignal(int) {}

// Signals arriving while the caller reads and waits must not cut the run short.
TEST_F(RunTest, SignalsDuringTheRunAreRetried) {
  struct sigaction handler = {}, previous = {};
  handler.sa_handler = noteSignal;  // no SA_RESTART: reads and waits see EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  script("slow", "echo start\nsleep 0.3\necho middle >&2\nsleep 0.3\necho end\nexit 7\n");

  // The signals are aimed at this thread, the one that reads and waits; one sent to the process
  // could be taken by any thread.
  pthread_t runner = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread disturber([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ::pthread_kill(runner, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto got = runAndWait("slow", {}, outputMode::captured);
  // Output ends long before the program does: the wait is what gets hit.
  script("lingers", "echo bye\nexec >&- 2>&-\nsleep 0.4\nexit 9\n");
  auto lingering = runAndWait("lingers", {}, outputMode::captured);
  // The disturber has to be gone before the old action comes back, since SIGUSR1 ends a process by
  // default.
  done = true;
  disturber.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->output, "start\nmiddle\nend\n");
  EXPECT_EQ(got->exitStatus, 7);
  ASSERT_TRUE(lingering.ok()) << lingering.error().text;
  EXPECT_EQ(lingering->output, "bye\n");
  EXPECT_EQ(lingering->exitStatus, 9);
}

// ----- starting without waiting -------------------------------------------

// The exit status of a background child, reaped here; -1 when it did not
// end within the time.
int reap(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      // A death by signal is told apart in the way of the shell: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (got < 0 && errno != EINTR) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  // Reaped after the kill as well, or the dead child would still be there for noChildLeft to find.
  int ignored = 0;
  ::waitpid(pid, &ignored, 0);
  return -1;
}

// No child of this process is left, running or unreaped.
bool noChildLeft() {
  int status = 0;
  // With WNOHANG, 0 would mean that children are still running and a pid that one had ended
  // unreaped; only ECHILD means there are none.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST_F(RunTest, BackgroundStartReturnsWhileTheProgramRuns) {
  std::string go = dir_ / "go";
  std::string done = dir_ / "done";
  script("waits", "i=0\nwhile [ ! -e " + go +
                      " ] && [ $i -lt 400 ]; do sleep 0.025; i=$((i+1)); done\n" +
                      "printf '%s|' \"$@\" > " + done + "\nexit 5\n");
  auto started = std::chrono::steady_clock::now();
  auto pid = startInBackground("waits", {"one arg", "", "$HOME"});
  ASSERT_TRUE(pid.ok()) << pid.error().text;
  // The script holds out for about 10 seconds without the go file, so a start that waited for its
  // end would overrun this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), 0) << "the program should still be waiting";

  testing::writeFile(go, "");
  EXPECT_EQ(reap(*pid), 5);
  // printf repeats its format for each argument, so the empty one shows as nothing between two
  // bars.
  EXPECT_EQ(testing::readFile(done), "one arg||$HOME|");
}

TEST_F(RunTest, BackgroundProgramGetsOnlyTheNullDevice) {
  std::string marker = dir_ / "leak-marker";
  testing::writeFile(marker, "x");
  int low = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(low, 3);
  ASSERT_EQ(::dup2(low, 200), 200);

  std::string pidFile = dir_ / "pid";
  std::string go = dir_ / "go";
  // The pid file comes last: for a command with a redirection (>&2, > file)
  // the shell closes its own descriptor 1 for a moment before it moves it,
  // and the listing below must not catch that moment.
  script("hold", "echo noise\necho noise >&2\necho $$ > " + pidFile + ".tmp\nmv " + pidFile +
                     ".tmp " + pidFile + "\ni=0\nwhile [ ! -e " + go +
                     " ] && [ $i -lt 400 ]; do sleep 0.025; i=$((i+1)); done\n");
  auto pid = startInBackground("hold", {});
  ::close(low);
  ::close(200);
  ASSERT_TRUE(pid.ok()) << pid.error().text;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testing::fileExists(pidFile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // $$ in the script equals the returned pid, so the start hands back the program itself and not
  // some process in between.
  EXPECT_EQ(testing::readFile(pidFile), std::to_string(*pid) + "\n");
  std::map<int, std::string> seen;
  std::string fdDir = "/proc/" + std::to_string(*pid) + "/fd";
  for (const std::string& name : testing::listDir(fdDir)) {
    char link[512] = {};
    if (::readlink((fdDir + "/" + name).c_str(), link, sizeof link - 1) > 0) {
      seen[std::stoi(name)] = link;
    }
  }
  // The descriptors must be listed before this: once released, the script ends and its entries in
  // /proc go with it.
  testing::writeFile(go, "");
  EXPECT_EQ(reap(*pid), 0);

  EXPECT_EQ(seen[0], "/dev/null");
  EXPECT_EQ(seen[1], "/dev/null");
  EXPECT_EQ(seen[2], "/dev/null");
  for (const auto& [number, where] : seen) {
    // Besides the standard three, only the shell's hold on its script.
    if (number > 2) {
      EXPECT_EQ(where, dir_ / "hold") << number;
    }
  }
}

TEST_F(RunTest, BackgroundStartFailures) {
  testing::writeFile(dir_ / "broken", "#!/nonexistent/interpreter\n", 0755);
  testing::writeFile(dir_ / "plain", "#!/bin/sh\n", 0644);
  struct row {
    std::string program;
    std::string error;
  };
  // "plain" exists but has no execute bit, so the search passes over it and reports it like a
  // missing program. Only "broken" gets as far as exec.
  const std::vector<row> rows = {
      {"missing", "exec: \"missing\": executable file not found in $PATH"},
      {"plain", "exec: \"plain\": executable file not found in $PATH"},
      {"broken", "fork/exec " + (dir_ / "broken") + ": " + std::strerror(ENOENT)},
  };
  std::size_t before = tormel::testing::openDescriptorCount();
  for (const row& r : rows) {
    SCOPED_TRACE(r.program);
    if (r.program == "broken" && !execFailuresSeen()) {
      continue;
    }
    auto got = startInBackground(r.program, {"x"});
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text, r.error);
    // A child whose exec failed is reaped before the error comes back.
    EXPECT_TRUE(noChildLeft());
  }
  EXPECT_EQ(tormel::testing::openDescriptorCount(), before);
}

TEST_F(RunTest, BackgroundStartLeavesNoDescriptorOpenInTheCaller) {
  script("quick", "exit 0\n");
  std::size_t before = tormel::testing::openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    auto pid = startInBackground("quick", {});
    ASSERT_TRUE(pid.ok()) << pid.error().text;
    // Reaping is left to the caller of a background start, so each child is collected before the
    // next begins.
    EXPECT_EQ(reap(*pid), 0);
  }
  EXPECT_EQ(tormel::testing::openDescriptorCount(), before);
}

// A detached start: a session and process group of its own, the null device
// for input and output, standard error appended to the log (what was in it
// stays), and no descriptor of the caller beyond those.
TEST_F(RunTest, DetachedStartHasItsOwnSessionAndAppendsStderrToTheLog) {
  const std::string log = dir_ / "agent.log";
  testing::writeFile(log, "earlier line\n", 0600);
  const std::string report = dir_ / "report";
  // Fields 5 and 6 of the stat line are the process group and the session. Cutting at spaces works
  // because the script's name, which stands in field 2, has none; a name with a space would shift
  // them.
  script("detached",
         "echo to-stdout\necho to-stderr >&2\n"
         "ls -l /proc/$$/fd/0 /proc/$$/fd/1 | sed 's/.*-> //' > " +
             report + ".tmp\ncut -d' ' -f5,6 /proc/$$/stat >> " + report + ".tmp\nmv " + report +
             ".tmp " + report + "\n");
  // Given as a full path, because a detached start does not search PATH.
  auto pid = startDetached(dir_ / "detached", {}, log);
  ASSERT_TRUE(pid.ok()) << pid.error().text;
  // A new session does not change the parent, so the test can still wait for this child.
  EXPECT_EQ(reap(*pid), 0);
  EXPECT_EQ(testing::readFile(log), "earlier line\nto-stderr\n");
  std::istringstream lines(testing::readFile(report));
  std::string in, out;
  pid_t sid = 0, pgid = 0;
  lines >> in >> out >> pgid >> sid;
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  // The leader of a new session also leads a new process group, so both numbers equal its pid.
  EXPECT_EQ(sid, *pid);
  EXPECT_EQ(pgid, *pid);
  EXPECT_NE(sid, ::getsid(0));
}

TEST_F(RunTest, DetachedStartMakesTheLogPrivateAndNeverFollowsALink) {
  script("quick", "echo line >&2\n");
  const std::string log = dir_ / "new.log";
  auto pid = startDetached(dir_ / "quick", {}, log);
  ASSERT_TRUE(pid.ok()) << pid.error().text;
  EXPECT_EQ(reap(*pid), 0);
  EXPECT_EQ(testing::fileMode(log), 0600);

  const std::string target = dir_ / "elsewhere";
  // The target exists, so an open that followed the link would succeed and the script's line would
  // end up here.
  testing::writeFile(target, "");
  const std::string link = dir_ / "link.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // O_NOFOLLOW makes the open itself fail with ELOOP, and the log is opened before anything is
  // spawned, so no child is left either.
  auto refused = startDetached(dir_ / "quick", {}, link);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "open " + link + ": " + std::strerror(ELOOP));
  EXPECT_EQ(testing::readFile(target), "");
  EXPECT_TRUE(noChildLeft());
}

// A permissive umask takes nothing off a new log, and an older one that
// others could read is narrowed, what it held kept; what is not a file in
// its place (a FIFO would hold the start up) runs nothing.
TEST_F(RunTest, DetachedStartKeepsTheLogPrivateWhateverWasThere) {
  script("quick", "echo line >&2\n");
  const testing::scopedUmask permissive(0);
  const std::string fresh = dir_ / "fresh.log";
  const std::string older = dir_ / "older.log";
  testing::writeFile(older, "earlier\n", 0644);
  ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
  for (const std::string* log : {&fresh, &older}) {
    SCOPED_TRACE(*log);
    auto pid = startDetached(dir_ / "quick", {}, *log);
    ASSERT_TRUE(pid.ok()) << pid.error().text;
    EXPECT_EQ(reap(*pid), 0);
    EXPECT_EQ(testing::fileMode(*log), 0600);
  }
  EXPECT_EQ(testing::readFile(older), "earlier\nline\n");

  const std::string fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader, so that the open itself would succeed and only the check of
  // the kind of file refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto refused = startDetached(dir_ / "quick", {}, fifo);
  ::close(reader);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "open " + fifo + ": not a regular file");
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
}  // namespace tormel::userservice
