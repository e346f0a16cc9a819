#include "systemd_e2e_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace tormel::testing {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* kCgroupPrefix = "ram-tormel-e2e.";

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

std::string firstExecutable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (isExecutable(candidate)) {
      return candidate;
    }
  }
  return "";
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

// The start time of a process (in clock ticks since boot), which together
// with the pid names it without the risk of a reused pid; nothing once it
// has ended (a zombie counts as ended).
std::optional<unsigned long long> startTime(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") {
    return std::nullopt;
  }
  // starttime is field 22; state is field 3.
  std::string field;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

bool waitGone(pid_t pid, unsigned long long start, std::chrono::milliseconds timeout) {
  auto deadline = steady::now() + timeout;
  for (;;) {
    auto now = startTime(pid);
    if (!now || *now != start) {
      return true;
    }
    if (steady::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> cgroupTree(const std::string& top) {
  std::vector<std::string> dirs;
  std::error_code error;
  if (!isDirectory(top)) {
    return dirs;
  }
  dirs.push_back(top);
  for (auto it = std::filesystem::recursive_directory_iterator(top, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      dirs.push_back(it->path().string());
    }
  }
  return dirs;
}

std::vector<pid_t> cgroupMembers(const std::vector<std::string>& cgroups) {
  std::set<pid_t> pids;
  for (const auto& top : cgroups) {
    for (const auto& dir : cgroupTree(top)) {
      std::ifstream procs(dir + "/cgroup.procs");
      pid_t pid = 0;
      while (procs >> pid) {
        pids.insert(pid);
      }
    }
  }
  return {pids.begin(), pids.end()};
}

std::vector<pid_t> leftovers(const std::vector<std::string>& cgroups, const std::string& tree) {
  std::set<pid_t> pids;
  for (pid_t pid : cgroupMembers(cgroups)) {
    pids.insert(pid);
  }
  for (pid_t pid : processesRunningFrom(tree)) {
    pids.insert(pid);
  }
  pids.erase(::getpid());
  return {pids.begin(), pids.end()};
}

std::string describe(pid_t pid) {
  char target[4096];
  ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  std::string exe = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  return std::to_string(pid) + " (" + exe + ")";
}

void killAll(const std::vector<pid_t>& pids) {
  std::vector<std::pair<pid_t, unsigned long long>> started;
  for (pid_t pid : pids) {
    if (auto start = startTime(pid)) {
      started.emplace_back(pid, *start);
      ::kill(pid, SIGKILL);
    }
  }
  for (const auto& [pid, start] : started) {
    waitGone(pid, start, 5s);
  }
}

// Removes a cgroup and the ones the manager made below it, deepest first.
// The kernel may take a moment to let go of a cgroup whose last process has
// just ended (EBUSY), hence the bounded retry.
bool removeCgroupTree(const std::string& top) {
  auto deadline = steady::now() + 3s;
  for (;;) {
    auto dirs = cgroupTree(top);
    if (dirs.empty()) {
      return true;
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& dir : dirs) {
      (void)::rmdir(dir.c_str());
    }
    if (!isDirectory(top)) {
      return true;
    }
    if (steady::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// This process's cgroup directory in every mounted hierarchy. A user
// manager takes the cgroup it starts in (without a trailing init.scope) for
// its own: it makes an init.scope there, moves every other process of that
// cgroup into it and limits its tasks. Started from a child cgroup made in
// each of these, it keeps to that child.
std::vector<std::string> ownCgroupDirs() {
  struct mount {
    std::string root, point, type;
    std::set<std::string> options;
  };
  std::vector<mount> mounts;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    auto fields = splitOn(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) {
      continue;
    }
    std::string type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") {
      continue;
    }
    auto options = splitOn(*(dash + 3), ',');
    mounts.push_back({fields[3], fields[4], type, {options.begin(), options.end()}});
  }
  std::vector<std::string> dirs;
  std::ifstream membership("/proc/self/cgroup");
  for (std::string line; std::getline(membership, line);) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool unified = line.substr(0, first) == "0" && controllers.empty();
    for (const auto& m : mounts) {
      bool matches = unified ? m.type == "cgroup2" : m.type == "cgroup" && !controllers.empty();
      if (matches && !unified) {
        for (const auto& controller : splitOn(controllers, ',')) {
          matches = matches && m.options.count(controller) > 0;
        }
      }
      if (!matches) {
        continue;
      }
      if (m.root == "/") {
        dirs.push_back(path == "/" ? m.point : m.point + path);
      } else if (path.rfind(m.root, 0) == 0) {
        dirs.push_back(m.point + path.substr(m.root.size()));
      }
      break;
    }
  }
  return dirs;
}

struct machineChanges {
  pid_t manager = -1;
  unsigned long long managerStart = 0;
  std::string tree;
  std::vector<std::string> cgroups;
  std::vector<std::string> createdDirs;  // outermost first
};

// What the watchdog does when the test process has gone without saying
// "done": the same steps as stop(), without anyone to report to.
void undoForDeadTest(const machineChanges& changes) {
  if (changes.manager > 0) {
    auto now = startTime(changes.manager);
    if (now && *now == changes.managerStart) {
      ::kill(changes.manager, SIGTERM);
      if (!waitGone(changes.manager, changes.managerStart, 15s)) {
        ::kill(changes.manager, SIGKILL);
        waitGone(changes.manager, changes.managerStart, 5s);
      }
    }
  }
  killAll(leftovers(changes.cgroups, changes.tree));
  for (auto it = changes.cgroups.rbegin(); it != changes.cgroups.rend(); ++it) {
    removeCgroupTree(*it);
  }
  for (auto it = changes.createdDirs.rbegin(); it != changes.createdDirs.rend(); ++it) {
    (void)::rmdir(it->c_str());
  }
  // The test's temporary directory, which its own clean-up would have
  // removed; only ever one made by tempDir.
  if (changes.tree.find("/ram-tormel-test-") != std::string::npos) {
    std::error_code ignored;
    std::filesystem::remove_all(changes.tree, ignored);
  }
}

[[noreturn]] void runGuard(int in, int back, int lock) {
  // Out of the test's session and deaf to its signals, so that whatever
  // ends the test (a terminal's interrupt, a time-out killing the test's
  // process group) leaves the watchdog to clean up.
  ::setsid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
    ::signal(sig, SIG_IGN);
  }
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    ::dup2(null, fd);
  }
  // Nothing of the test's but the two pipes and the lock: in particular not
  // the pipes on which the test runner waits for the test's output.
  std::vector<int> others;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != in && fd != back && fd != lock && fd != ::dirfd(dir)) {
        others.push_back(fd);
      }
    }
    ::closedir(dir);
  }
  for (int fd : others) {
    ::close(fd);
  }

  machineChanges changes;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      auto space = line.find(' ');
      std::string word = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (word == "done") {
        _exit(0);
      } else if (word == "manager") {
        std::istringstream fields(rest);
        fields >> changes.manager >> changes.managerStart;
      } else if (word == "tree") {
        changes.tree = rest;
      } else if (word == "cgroup") {
        changes.cgroups.push_back(rest);
      } else if (word == "dir") {
        changes.createdDirs.push_back(rest);
      }
    }
  }
  undoForDeadTest(changes);
  _exit(0);
}

}  // namespace

std::vector<pid_t> processesRunningFrom(const std::string& directory) {
  std::vector<pid_t> pids;
  if (directory.empty()) {
    return pids;
  }
  std::string prefix = directory.back() == '/' ? directory : directory + "/";
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') {
        continue;
      }
      char target[4096];
      ssize_t n = ::readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target,
                             sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) {
        pids.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(proc);
  }
  return pids;
}

userManager::userManager(std::string home, std::string runtimeDir, std::string tree)
    : home_(std::move(home)), runtimeDir_(std::move(runtimeDir)), tree_(std::move(tree)) {}

userManager::~userManager() {
  (void)stop();
}

void userManager::tellGuard(const std::string& line) {
  if (guardFd_ >= 0) {
    std::string text = line + "\n";
    (void)!::write(guardFd_, text.data(), text.size());
  }
}

bool userManager::reapWithin(std::chrono::milliseconds timeout) {
  auto deadline = steady::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      reaped_ = true;
      break;
    }
    if (steady::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

managerStart userManager::start(std::chrono::milliseconds timeout) {
  std::string systemd = firstExecutable({"/lib/systemd/systemd", "/usr/lib/systemd/systemd"});
  if (systemd.empty()) {
    return {managerStart::unavailable,
            "no systemd binary at /lib/systemd/systemd or /usr/lib/systemd/systemd"};
  }
  systemctl_ = firstExecutable({"/usr/bin/systemctl", "/bin/systemctl"});
  if (systemctl_.empty()) {
    return {managerStart::unavailable, "no systemctl at /usr/bin or /bin"};
  }

  lockFd_ = ::open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ < 0) {
    return {managerStart::unavailable, std::string("cannot open /run: ") + std::strerror(errno)};
  }
  // The plain and the sanitized suites run side by side, each with these
  // tests one at a time: the wait may cover several of the other's.
  auto lockDeadline = steady::now() + 150s;
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (steady::now() >= lockDeadline) {
      return {managerStart::failed, "another user manager test held the lock on /run for 150 s"};
    }
    std::this_thread::sleep_for(100ms);
  }

  // The watchdog: a grandchild, so that it is nobody's child in the test's
  // process tree; it learns of every change through a pipe and sees the
  // pipe's end when the test process goes.
  int toGuard[2], fromGuard[2];
  if (::pipe2(toGuard, O_CLOEXEC) != 0 || ::pipe2(fromGuard, O_CLOEXEC) != 0) {
    return {managerStart::failed, std::string("pipe: ") + std::strerror(errno)};
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(toGuard[1]);
    ::close(fromGuard[0]);
    if (::fork() == 0) {
      runGuard(toGuard[0], fromGuard[1], lockFd_);
    }
    _exit(0);
  }
  ::close(toGuard[0]);
  ::close(fromGuard[1]);
  guardFd_ = toGuard[1];
  guardBackFd_ = fromGuard[0];
  if (middle < 0) {
    return {managerStart::failed, std::string("fork: ") + std::strerror(errno)};
  }
  int ignored = 0;
  ::waitpid(middle, &ignored, 0);
  tellGuard("tree " + tree_);

  for (std::string dir : {"/run/systemd", "/run/systemd/system"}) {
    if (isDirectory(dir)) {
      continue;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return {managerStart::unavailable, "the user manager needs " + dir +
                                             ", which cannot be created: " + std::strerror(errno)};
    }
    createdDirs_.push_back(dir);
    tellGuard("dir " + dir);
  }

  for (const auto& parent : ownCgroupDirs()) {
    std::string own = parent + "/" + kCgroupPrefix + std::to_string(::getpid());
    if (::mkdir(own.c_str(), 0755) == 0) {
      cgroups_.push_back(own);
      tellGuard("cgroup " + own);
    }
  }

  // A manager that took this process's cgroup would move this process too.
  std::string ownCgroupsBefore = readFile("/proc/self/cgroup");

  // Everything the child needs is built before the fork.
  std::vector<std::string> procsFiles;
  for (const auto& cgroup : cgroups_) {
    procsFiles.push_back(cgroup + "/cgroup.procs");
  }
  std::string logFile = tree_ + "/manager.log";
  std::vector<std::string> envStrings = {"HOME=" + home_, "XDG_RUNTIME_DIR=" + runtimeDir_,
                                         "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& entry : envStrings) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string userFlag = "--user";
  std::vector<char*> argv = {systemd.data(), userFlag.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) {
    return {managerStart::failed, std::string("fork: ") + std::strerror(errno)};
  }
  if (pid_ == 0) {
    ::setsid();
    for (const auto& procs : procsFiles) {
      // A hierarchy that refuses (v1 cpuset wants its masks first) keeps
      // the manager where it is; systemd does not manage that one.
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "0", 1);
        ::close(fd);
      }
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0u, 0);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (auto started = startTime(pid_)) {
    pidStart_ = *started;
    tellGuard("manager " + std::to_string(pid_) + " " + std::to_string(pidStart_));
  }

  auto deadline = steady::now() + timeout;
  std::string answer;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status));
      return {managerStart::unavailable,
              "systemd --user ended at start (" + how + "): " + trimmed(readFile(logFile))};
    }
    auto run = systemctl({"is-system-running"});
    answer = trimmed(run.out);
    if (answer == "running" || answer == "degraded") {
      if (readFile("/proc/self/cgroup") != ownCgroupsBefore) {
        return {managerStart::failed,
                "starting systemd --user moved the test process to another "
                "cgroup: " +
                    readFile("/proc/self/cgroup")};
      }
      return {managerStart::ready, ""};
    }
    if (steady::now() >= deadline) {
      return {managerStart::failed,
              "systemd --user did not report running in time; last answer: \"" + answer + "\" " +
                  trimmed(run.err) + "; log: " + trimmed(readFile(logFile))};
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::map<std::string, std::string> userManager::env() const {
  return {{"HOME", home_},
          {"XDG_RUNTIME_DIR", runtimeDir_},
          {"PATH", home_ + "/.local/bin:/usr/bin:/bin"}};
}

processResult userManager::systemctl(const std::vector<std::string>& args) const {
  processOptions options;
  options.args = {systemctl_.empty() ? "/usr/bin/systemctl" : systemctl_, "--user"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = env();
  options.timeout = std::chrono::seconds(30);
  return runProcess(options);
}

std::string userManager::property(const std::string& unit, const std::string& name) const {
  return trimmed(systemctl({"show", "-p", name, "--value", unit}).out);
}

std::vector<std::string> userManager::stop() {
  std::vector<std::string> problems;
  if (stopped_) {
    return problems;
  }
  stopped_ = true;
  if (pid_ > 0 && !reaped_) {
    // On SIGTERM the manager stops its units before it exits; the agent's
    // unit allows it 10 s.
    ::kill(pid_, SIGTERM);
    if (!reapWithin(15s)) {
      problems.push_back("systemd --user did not end within 15 s of SIGTERM");
      ::kill(pid_, SIGKILL);
      reapWithin(5s);
    }
  }
  auto left = leftovers(cgroups_, tree_);
  if (!left.empty()) {
    std::string list;
    for (pid_t pid : left) {
      list += (list.empty() ? "" : ", ") + describe(pid);
    }
    problems.push_back("still running after the manager ended: " + list);
    killAll(left);
  }
  for (auto it = cgroups_.rbegin(); it != cgroups_.rend(); ++it) {
    if (!removeCgroupTree(*it)) {
      problems.push_back("cannot remove the cgroup " + *it);
    }
  }
  for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) {
      problems.push_back("cannot remove " + *it + ": " + std::strerror(errno));
    }
  }
  if (guardFd_ >= 0) {
    tellGuard("done");
    ::close(guardFd_);
    guardFd_ = -1;
    // The watchdog's end of the other pipe closes when it exits.
    pollfd ended{guardBackFd_, POLLIN, 0};
    if (::poll(&ended, 1, 5000) <= 0) {
      problems.push_back("the watchdog did not end within 5 s");
    }
  }
  if (guardBackFd_ >= 0) {
    ::close(guardBackFd_);
    guardBackFd_ = -1;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  return problems;
}

}  // namespace tormel::testing
