/*
 * Runs the system-call wrappers against the real kernel, in three groups. The first provokes
 * failures and compares the text and code of each error, and the second reads the close-on-exec
 * flag back from new descriptors. The last parks a wrapper in a second thread, showers that thread
 * with signals through a shared fixture, then supplies the event the call waits for and joins the
 * thread before looking at its result.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace tormel::sys {
namespace {

using testing::tempDir;

// The text a failure shows is the call, its subject and the system's
// reason; the code is the errno behind it.
TEST(SysFailure, NamesTheCallAndItsSubjectAndKeepsTheErrno) {
  tempDir dir;
  const std::string missing = dir / "missing";
  const std::string present = dir / "present";
  testing::writeFile(present, "x");
  // The call is stored as a function, so it runs inside the loop, under the trace that names its
  // row.
  struct row {
    const char* name;
    std::function<Error()> fail;
    std::string text;
    int code;
  };
  // Each failure is certain: descriptor -1 is never open, and a process is never its own child, so
  // waiting for it gives ECHILD.
  const std::vector<row> rows = {
      {"open", [&] { return open(missing, O_RDONLY).error(); },
       "open " + missing + ": " + std::strerror(ENOENT), ENOENT},
      {"read", [&] { return read(-1, {}, "the file").error(); },
       std::string("read the file: ") + std::strerror(EBADF), EBADF},
      {"stat of a descriptor", [&] { return fileStatus(-1, "the file").error(); },
       std::string("stat the file: ") + std::strerror(EBADF), EBADF},
      {"stat of a path", [&] { return pathStatus(missing).error(); },
       "stat " + missing + ": " + std::strerror(ENOENT), ENOENT},
      {"sync", [&] { return sync(-1, "the file").error(); },
       std::string("sync the file: ") + std::strerror(EBADF), EBADF},
      {"write", [&] { return writeAll(-1, "text", "the file").error(); },
       std::string("write the file: ") + std::strerror(EBADF), EBADF},
      {"rename", [&] { return rename(missing, present).error(); },
       "rename " + missing + " " + present + ": " + std::strerror(ENOENT), ENOENT},
      {"mkdir", [&] { return makeDirectory(present, 0700).error(); },
       "mkdir " + present + ": " + std::strerror(EEXIST), EEXIST},
      {"wait", [&] { return waitFor(::getpid()).error(); },
       std::string("wait: ") + std::strerror(ECHILD), ECHILD},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const Error error = r.fail();
    EXPECT_EQ(error.text, r.text);
    EXPECT_EQ(error.code, r.code);
  }
  EXPECT_TRUE(isMissing(open(missing, O_RDONLY).error().code));
  EXPECT_TRUE(isTaken(open(present, O_RDWR | O_CREAT | O_EXCL, 0600).error().code));
}

TEST(SysOpen, DescriptorsAreClosedOnExec) {
  tempDir dir;
  // No O_CLOEXEC is passed here, so the flag found below can only come from the wrapper.
  auto fd = open(dir / "file", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().text;
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto ends = pipe();
  ASSERT_TRUE(ends.ok()) << ends.error().text;
  EXPECT_NE(::fcntl(ends->reading.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(ends->writing.get(), F_GETFD) & FD_CLOEXEC, 0);
  auto inMemory = memoryFile("sys-test");
  ASSERT_TRUE(inMemory.ok()) << inMemory.error().text;
  EXPECT_NE(::fcntl(inMemory->get(), F_GETFD) & FD_CLOEXEC, 0);
}

std::atomic<int> signalsSeen{0};
void countSignal(int) {
  ++signalsSeen;
}

// A thread blocked in a call, and signals without SA_RESTART sent to it
// until its handler has run many times: each one that lands while the call
// waits makes the kernel return EINTR, which must not reach the caller.
class InterruptedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed, so sa_flags lacks SA_RESTART; with it the kernel would resume the read or wait
    // itself and the wrapper's own retry would go untested.
    struct sigaction handler = {};
    handler.sa_handler = countSignal;
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous_), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &previous_, nullptr); }

  // Stops early when the call has come back, which it must not do before
  // the test lets it.
  void disturb(std::thread& blocked, const std::atomic<bool>& returned) {
    // The counter is never reset between tests, so progress is measured from here: if it starts at
    // 50, the third signal is awaited until it reads 53.
    const int start = signalsSeen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int sent = 1; sent <= 50 && !returned; ++sent) {
      ::pthread_kill(blocked.native_handle(), SIGUSR1);
      // Pending signals of one number merge into one, so each must be handled before the next is
      // sent. The deadline covers the whole loop; once past it, the rest go out without waiting.
      while (signalsSeen - start < sent && !returned &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    // Not fatal, so that the caller still goes on to join its thread; destroying a joinable
    // std::thread ends the process.
    EXPECT_FALSE(returned) << "the call came back early";
  }

 private:
  struct sigaction previous_ = {};
};

TEST_F(InterruptedCall, ReadWaitsOnForTheData) {
  auto ends = pipe();
  ASSERT_TRUE(ends.ok()) << ends.error().text;
  std::optional<Result<std::size_t>> got;
  char buffer[8];
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    // The result is stored before the flag is set, and the test reads it only after the join.
    got.emplace(read(ends->reading.get(), buffer, "pipe"));
    returned = true;
  });
  disturb(reader, returned);
  ASSERT_TRUE(writeAll(ends->writing.get(), "x", "pipe").ok());
  reader.join();
  ASSERT_TRUE(got->ok()) << got->error().text;
  EXPECT_EQ(**got, 1u);
  EXPECT_EQ(buffer[0], 'x');
}

TEST_F(InterruptedCall, WaitGoesOnUntilTheChildEnds) {
  auto ends = pipe();
  ASSERT_TRUE(ends.ok()) << ends.error().text;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must drop its own copy of the writing end, or its read would never see the end of
  // the pipe.
  if (child == 0) {
    // Ends once the parent closes its end of the pipe.
    char byte;
    ::close(ends->writing.get());
    while (::read(ends->reading.get(), &byte, 1) < 0) {
    }
    ::_exit(3);
  }
  ends->reading.reset();
  std::optional<Result<int>> status;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    status.emplace(waitFor(child));
    returned = true;
  });
  disturb(waiter, returned);
  // This closes the last writing end: the child's read returns 0 and it exits, which lets the wait
  // return. Joining first would block forever.
  ends->writing.reset();
  waiter.join();
  ASSERT_TRUE(status->ok()) << status->error().text;
  ASSERT_TRUE(WIFEXITED(**status));
  EXPECT_EQ(WEXITSTATUS(**status), 3);
}

}  // namespace
}  // namespace tormel::sys
