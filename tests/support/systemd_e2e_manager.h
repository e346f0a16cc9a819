#pragma once

// A real `systemd --user` for a throwaway account, so that install,
// autostart, start, stop and uninstall can be tried against the real thing.
//
// What it changes outside the test's own directory, and why it undoes it:
// - The user manager refuses to start unless /run/systemd/system exists.
//   Where it is missing (a container without systemd as PID 1) it is created
//   and removed again afterwards: left behind, it makes package scripts
//   (libc6's postinst among them) believe systemd runs and call systemctl.
// - A user manager takes the cgroup it starts in for its own: it makes an
//   init.scope there, moves every other process of that cgroup into it and
//   puts a task limit on it. Where this process sits at a hierarchy's root,
//   that is every process of the machine. So the manager first gets a child
//   cgroup of its own (where this process may make one), removed again when
//   it has ended.
// - /run is locked (flock) for the manager's life, so that two such tests
//   on one machine never race on /run/systemd/system.
// A detached watchdog process undoes these changes, ends the manager and
// every process in its cgroups and removes the test's directory, should the
// test process end without doing so itself (a crash, the SIGKILL of a
// time-out).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

namespace tormel::testing {

struct managerStart {
  enum outcome { ready, unavailable, failed };
  outcome result = failed;
  std::string why;  // for unavailable and failed
};

class userManager {
 public:
  // home and runtimeDir: fresh directories of the test (runtimeDir 0700).
  // tree: the test's directory; a process that still runs a program from
  // inside it once the manager has ended counts as a survivor.
  userManager(std::string home, std::string runtimeDir, std::string tree);
  ~userManager();
  userManager(const userManager&) = delete;
  userManager& operator=(const userManager&) = delete;

  // Starts the manager with nothing but HOME, XDG_RUNTIME_DIR and PATH in
  // its environment and waits until it reports running (or degraded).
  managerStart start(std::chrono::milliseconds timeout);

  // The environment of commands that talk to this manager: the same three
  // variables, with the installed ~/.local/bin first on PATH.
  std::map<std::string, std::string> env() const;

  // `systemctl --user ARGS...` in that environment.
  processResult systemctl(const std::vector<std::string>& args) const;
  // One property of a unit, as `systemctl --user show -p NAME --value`.
  std::string property(const std::string& unit, const std::string& name) const;

  pid_t pid() const { return pid_; }

  // Ends the manager (SIGTERM, a bounded wait, then SIGKILL), ends by pid
  // whatever survived it, and undoes the machine's changes. Returns what
  // went wrong: survivors that had to be killed, directories that could
  // not be removed. Runs once; the destructor calls it when the test did not.
  std::vector<std::string> stop();

 private:
  std::string home_;
  std::string runtimeDir_;
  std::string tree_;
  std::string systemctl_;
  int lockFd_ = -1;
  int guardFd_ = -1;
  int guardBackFd_ = -1;
  pid_t pid_ = -1;
  unsigned long long pidStart_ = 0;
  bool reaped_ = false;
  bool stopped_ = false;
  std::vector<std::string> createdDirs_;  // outermost first
  std::vector<std::string> cgroups_;

  void tellGuard(const std::string& line);
  bool reapWithin(std::chrono::milliseconds timeout);
};

// Processes whose executable lies under the directory (deleted files
// included), found through /proc.
std::vector<pid_t> processesRunningFrom(const std::string& directory);

}  // namespace tormel::testing
