/*
 * Gives tests temporary directories, child processes with captured streams, file helpers, and
 * scoped changes to privileges and namespaces. runProcess builds an execArrays before it forks,
 * and that class passes the arguments through targetCommand, which puts the emulator's words in
 * front of programs built for the agent's machine. The parent then collects both output streams
 * until they close or the time limit passes, and reaps the child. Failures to set up a directory,
 * pipe or process for runProcess and tempDir throw, while the namespace and socket helpers report
 * theirs through the return value.
 */
#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef TORMEL_EXECUTABLE
#define TORMEL_EXECUTABLE ""
#endif
// The cross build's emulator command, its words separated by blanks.
#ifndef TORMEL_TARGET_EMULATOR
#define TORMEL_TARGET_EMULATOR ""
#endif

namespace tormel::testing {

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ram-tormel-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

tempDir::~tempDir() {
  std::error_code ignored;
  // Tests chmod directories to make writes fail; give the owner back access.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // chmod follows symbolic links, so a link is skipped to keep a directory outside the tree
    // unchanged. The mode is restored before the iterator advances, because advancing is what
    // descends into the directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Does one read, so the caller polls first. End of file or a real error clears open; EINTR and
// EAGAIN leave it set for another round.
void drain(int fd, std::string& into, bool& open) {
  char buffer[8192];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

namespace {

// The machine field of an ELF file's header, or 0 for anything else.
unsigned elfMachine(const std::string& path) {
  unsigned char header[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header,
                                                                              "\x7f"
                                                                              "ELF",
                                                                              4) != 0) {
    return 0;
  }
  // e_machine, in the file's byte order (EI_DATA 1: little-endian).
  return header[5] == 1 ? header[18] | header[19] << 8u : header[19] | header[18] << 8u;
}

}  // namespace

const std::vector<std::string>& targetEmulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
    std::istringstream text(TORMEL_TARGET_EMULATOR);
    for (std::string word; text >> word;) {
      split.push_back(word);
    }
    return split;
  }();
  return words;
}

bool targetStartsItself() {
  if (targetEmulator().empty()) {
    return true;
  }
  // Debian registers qemu-user-static's handlers as qemu-ARCH.
  std::string name = std::filesystem::path(targetEmulator()[0]).filename().string();
  // The 7 is the length of "-static": qemu-aarch64-static becomes qemu-aarch64, the handler's file
  // name. If that file is missing, getline fails and the answer is false.
  if (name.ends_with("-static")) {
    name.resize(name.size() - 7);
  }
  std::ifstream handler("/proc/sys/fs/binfmt_misc/" + name);
  std::string state;
  return std::getline(handler, state) && state == "enabled";
}

std::vector<std::string> targetCommand(const std::vector<std::string>& args) {
  if (targetEmulator().empty() || args.empty()) {
    return args;
  }
  // A program built for the same machine as the agent is one of the build's.
  static const unsigned target = elfMachine(agentExecutable());
  // Scripts and unreadable files read as machine 0, so they run without the emulator, as does
  // everything when the agent itself is no ELF file.
  if (target == 0 || elfMachine(args[0]) != target) {
    return args;
  }
  std::vector<std::string> command = targetEmulator();
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string shellCommand(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& word : targetCommand(args)) {
    std::string quoted = "'";
    for (char c : word) {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added, and the quoting reopened: it's becomes 'it'\''s'.
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    line += (line.empty() ? "" : " ") + quoted + "'";
  }
  return line;
}

execArrays::execArrays(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env)
    : args_(targetCommand(args)) {
  for (const auto& [key, value] : env) {
    env_.push_back(key + "=" + value);
  }
  // Pointers are taken after args_ and env_ have their final size, as growth could move the
  // strings. They point into this object, which therefore must outlive the execve call.
  for (auto& arg : args_) {
    argv_.push_back(arg.data());
  }
  argv_.push_back(nullptr);
  for (auto& entry : env_) {
    envp_.push_back(entry.data());
  }
  envp_.push_back(nullptr);
}

processResult runProcess(const processOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  execArrays exec(options.args, options.env);

  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // execve does not search PATH, so the first word has to be a path. A failed start shows up as
    // exit status 127.
    execve(exec.argv()[0], exec.argv(), exec.envp());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.stdinText) {
    // A child that exits without reading its input would otherwise end the test process with
    // SIGPIPE; ignored, the write just fails.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(inPipe[1], options.stdinText->data(), options.stdinText->size());
  }
  // Closing this end gives the child end of file on its input, at once when there is no stdinText.
  close(inPipe[1]);

  processResult result;
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The loop waits for both streams to close, not for the child to exit. A grandchild that
  // inherited a stream can therefore keep it going until the time limit.
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor and reports no events for it, so a stream that has closed
    // does not wake the loop again and again.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                     {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents) {
      drain(outPipe[0], result.out, outOpen);
    }
    if (fds[1].revents) {
      drain(errPipe[0], result.err, errOpen);
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and returns its resource usage in one call. On Linux ru_maxrss is
  // already in KiB.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peakRssKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::map<std::string, std::string> minimalEnv(const std::string& home) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  if (!home.empty()) {
    env["HOME"] = home;
  }
  env["TZ"] = "UTC";
  return env;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Truncates an existing file. The mode is set by chmod after closing, so the umask does not
  // narrow it and a read-only mode cannot block the write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  return lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return -1;
  }
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  // readdir gives no fixed order; sorting lets tests compare whole lists. A directory that cannot
  // be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

struct capabilitySets {
  // Version 3 spreads the capability bits over two 32-bit words, hence data[2]. Pid 0 means the
  // calling thread, so a guard has to be destroyed on the thread that made it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
};

bool readCapabilities(capabilitySets& sets) {
  return ::syscall(SYS_capget, &sets.header, sets.data) == 0;
}

bool writeCapabilities(capabilitySets& sets) {
  return ::syscall(SYS_capset, &sets.header, sets.data) == 0;
}

constexpr unsigned capabilityBit(int capability) {
  return 1u << (static_cast<unsigned>(capability) % 32);
}

}  // namespace

withoutPermissionOverride::withoutPermissionOverride() {
  capabilitySets sets;
  if (!readCapabilities(sets)) {
    return;
  }
  effective_[0] = sets.data[0].effective;
  effective_[1] = sets.data[1].effective;
  static_assert(CAP_DAC_OVERRIDE < 32 && CAP_DAC_READ_SEARCH < 32);
  const unsigned overrides = capabilityBit(CAP_DAC_OVERRIDE) | capabilityBit(CAP_DAC_READ_SEARCH);
  // Neither capability is in effect, so the permission bits already bind; changed_ stays false and
  // the destructor leaves the sets alone.
  if ((sets.data[0].effective & overrides) == 0) {
    ok_ = true;
    return;
  }
  // Only the effective set loses the bits. They stay in the permitted set, which is what allows
  // the destructor to raise them again.
  sets.data[0].effective &= ~overrides;
  changed_ = ok_ = writeCapabilities(sets);
}

withoutPermissionOverride::~withoutPermissionOverride() {
  if (!changed_) {
    return;
  }
  capabilitySets sets;
  if (readCapabilities(sets)) {
    sets.data[0].effective = effective_[0];
    sets.data[1].effective = effective_[1];
    (void)writeCapabilities(sets);
  }
}

unsigned spareUserId() {
  // Above the ids that accounts and user namespaces usually take, below
  // the 2^31 that some tools refuse.
  return 1'500'000'000u + static_cast<unsigned>(::getpid());
}

std::optional<std::string> inUnmappedNamespace(const std::function<std::string()>& what) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    // The child has one thread, as unshare requires.
    ::close(ends[0]);
    // Exit status 2 is kept for this case, so the parent can tell an unavailable namespace from
    // status 1, an incomplete write of the result.
    if (::unshare(CLONE_NEWUSER) != 0) {
      ::_exit(2);
    }
    // What should have been refused may instead run on (an agent serving,
    // say); the alarm ends it, and the test fails rather than hangs.
    ::alarm(60);
    const std::string said = what();
    const bool written =
        ::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  // Reads to end of file before waiting: a child whose result exceeds the pipe's capacity would
  // block in write and never exit if the parent waited first.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return std::nullopt;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    return std::nullopt;  // no namespace for this process here
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child in the namespace ended with wait status " << status;
    return std::nullopt;
  }
  return said;
}

bool enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  // A new namespace's loopback starts down.
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them instead of replacing them.
  bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  up = up && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
  if (control >= 0) {
    ::close(control);
  }
  return up;
}

int loopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // Zero initialisation leaves the port at 0, which asks the system for a free one; portOf then
  // tells which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned short portOf(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return 0;
  }
  return ntohs(bound.sin_port);
}

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // The entries . and .. are counted as well, so the number is meant for comparing one reading
    // with another.
    while (::readdir(dir) != nullptr) {
      ++count;
    }
    ::closedir(dir);
  }
  return count;
}

std::string toolPath(const std::string& name) {
  // From the build, not __FILE__: a compiler cache may compile this file
  // under a path relative to the build directory. Only this file has the
  // clone's path built in, so that another clone's compiles of the tests
  // find the cache's entries.
  return (std::filesystem::path(TORMEL_SOURCE_DIR) / "tests" / "tools" / name).string();
}

std::string agentExecutable() {
  return TORMEL_EXECUTABLE;
}

}  // namespace tormel::testing
