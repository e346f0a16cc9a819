#pragma once

// Helpers shared by unit and process tests: temporary directories and
// running a program with a chosen environment while capturing its streams.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tormel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct processResult {
  int exitStatus = -1;  // -1 when the process did not exit normally
  int signal = 0;       // the signal that ended it, if any
  bool timedOut = false;
  long peakRssKiB = 0;  // the child's ru_maxrss as wait4 reports it
  std::string out;
  std::string err;
};

struct processOptions {
  std::vector<std::string> args;  // args[0] is the program path
  // The whole environment of the child; nothing else is inherited.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdinText;
  std::chrono::milliseconds timeout{20000};
};

// The command that runs a program built for the target machine: in a cross
// build (whose tests run under an emulator such as qemu-user) the emulator's
// words come first, so that no binfmt_misc handler is needed; natively, and
// for the machine's own programs and scripts, args as they are.
std::vector<std::string> targetCommand(const std::vector<std::string>& args);

// The emulator's words in a cross build, else none.
const std::vector<std::string>& targetEmulator();

// Whether a program of the build that starts one of the build's programs
// itself (by its own path, with no emulator in front) can: always natively,
// and under an emulator when a binfmt_misc handler of the kernel is enabled
// for it.
bool targetStartsItself();

// targetCommand(args) as one line for /bin/sh, each word quoted.
std::string shellCommand(const std::vector<std::string>& args);

// The argument and environment arrays of one execve, made before fork so
// that the child only execs; args go through targetCommand.
class execArrays {
 public:
  execArrays(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  execArrays(const execArrays&) = delete;
  execArrays& operator=(const execArrays&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Runs the program to its end (killing it after the time-out).
processResult runProcess(const processOptions& options);

// The environment of a child that must only see a given HOME: PATH and
// LANG-free, with TZ pinned so date checks are predictable.
std::map<std::string, std::string> minimalEnv(const std::string& home);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, int mode = 0644);
bool fileExists(const std::string& path);
int fileMode(const std::string& path);  // permission bits, or -1
std::vector<std::string> listDir(const std::string& path);

// Sets the file-creation mask for one scope.
class scopedUmask {
 public:
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }
  scopedUmask(const scopedUmask&) = delete;
  scopedUmask& operator=(const scopedUmask&) = delete;

 private:
  mode_t old_;
};

// For one scope, this thread is held to the permission bits of files and
// directories like any user: the capabilities that let root pass over them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) leave its effective set, and come
// back at the end. Without them to begin with, nothing changes.
class withoutPermissionOverride {
 public:
  withoutPermissionOverride();
  ~withoutPermissionOverride();
  withoutPermissionOverride(const withoutPermissionOverride&) = delete;
  withoutPermissionOverride& operator=(const withoutPermissionOverride&) = delete;

  // Whether the permission bits now bind this thread.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool changed_ = false;
  unsigned effective_[2] = {0, 0};
};

// A user and group id for acting as another local account: no account of
// the machine has it, and no other test process uses it at the same time,
// since it comes from this process's id. Limits that count a user's
// processes then count this test's alone.
unsigned spareUserId();

// Runs what in a child process that has entered a user namespace of its
// own that nobody maps, where this account, like every other outside it,
// shows as the overflow uid, and gives back what it returned (through a
// pipe). Nothing when no such namespace can be made here; a child that
// does not end normally, or still runs after a minute, is a failure of the
// test, and gives nothing too.
std::optional<std::string> inUnmappedNamespace(const std::function<std::string()>& what);

// Moves the calling thread, and the processes it starts from then on,
// into a network namespace of its own with its loopback up: a kernel
// socket table that holds this test's sockets alone, whatever runs beside
// it. False where none can be made here (no CAP_SYS_ADMIN); the thread
// then stays where it was.
bool enterOwnNetwork();

// A listening TCP socket on 127.0.0.1 with a port the system picks
// (close-on-exec), or -1.
int loopbackListener();

// The local port socket fd is bound to, or 0.
unsigned short portOf(int fd);

// How many descriptors this process has open (as /proc/self/fd lists them,
// the directory's own included), to show that nothing leaks.
std::size_t openDescriptorCount();

// Path of the built ram-tormel executable (set by the build).
std::string agentExecutable();

// tests/tools/<name> in the source tree.
std::string toolPath(const std::string& name);

}  // namespace tormel::testing
