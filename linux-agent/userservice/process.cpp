#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace tormel::userservice {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error notFound(const std::string& program) {
  return makeError("exec: \"" + program + "\": executable file not found in $PATH");
}

// The child's standard streams are set up by dup2 onto 0, 1 and 2, so none of
// the descriptors it copies from may sit there already (a parent started with
// a closed stdin would get one of them from pipe2).
Status moveAbove2(uniqueFd& fd) {
  if (fd.get() > 2) {
    return {};
  }
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    return systemError("fcntl", "", errno);
  }
  fd.reset(moved);
  return {};
}

int descriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (1u << 20)) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Everything below runs in the forked child of a possibly multi-threaded
// parent: async-signal-safe calls only, no allocation.

[[noreturn]] void childFails(int report) {
  int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void closeRange(unsigned first, unsigned last, int limit, detail::closeMethod method) {
  if (first > last) {
    return;
  }
  if (method == detail::closeMethod::rangeCall && ::close_range(first, last, 0) == 0) {
    return;
  }
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) {
    (void)::close(static_cast<int>(fd));
  }
}

}  // namespace

namespace detail {

void closeAbove2Except(int keep, int limit, closeMethod method) {
  if (keep > 2) {
    closeRange(3, static_cast<unsigned>(keep) - 1, limit, method);
    closeRange(static_cast<unsigned>(keep) + 1, ~0U, limit, method);
  } else {
    closeRange(3, ~0U, limit, method);
  }
}

}  // namespace detail

Result<std::string> findOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) {
      return program;
    }
    return makeError("exec: \"" + program + "\": not an executable file");
  }
  if (program.empty()) {
    return notFound(program);
  }
  // Without PATH, or with an empty one, there is nothing to search: no
  // built-in default list, and no silent look in the current directory.
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') {
    return notFound(program);
  }
  std::string_view rest = path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element is the current directory, as for the shell.
    std::string candidate =
        dir.empty() ? "./" + program : std::string(dir) + (dir.back() == '/' ? "" : "/") + program;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return notFound(program);
}

namespace {

std::vector<char*> argvFor(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

Result<uniqueFd> openNullDevice() {
  uniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) {
    return systemError("open", "/dev/null", errno);
  }
  TORMEL_TRY(moveAbove2(null));
  return null;
}

enum class session { inherited, own };

// Starts file with in on descriptor 0, out on 1 and err on 2, and gives its
// pid once exec has succeeded. When exec fails the child is reaped here and
// the failure returned. in, out and err must lie above 2.
Result<pid_t> spawn(const std::string& file, const std::vector<char*>& argv, int in, int out,
                    int err, session group = session::inherited) {
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), which the parent sees as end of file.
  uniqueFd reportRead, reportWrite;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return systemError("pipe", "", errno);
    }
    reportRead.reset(fds[0]);
    reportWrite.reset(fds[1]);
    TORMEL_TRY(moveAbove2(reportWrite));
  }
  const int limit = descriptorLimit();

  // Signals stay blocked across fork so that no handler of ours runs in the
  // child before its dispositions are back to the defaults.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    int report = reportWrite.get();
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      childFails(report);
    }
    if (group == session::own && ::setsid() < 0) {
      childFails(report);
    }
    detail::closeAbove2Except(report, limit, detail::closeMethod::rangeCall);
    // Caught signals would run our handlers; SIGPIPE is ignored by the agent,
    // and an ignored disposition would survive exec.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current;
      if (::sigaction(sig, nullptr, &current) != 0) {
        continue;
      }
      if (current.sa_handler != SIG_DFL && (current.sa_handler != SIG_IGN || sig == SIGPIPE)) {
        struct sigaction reset = {};
        reset.sa_handler = SIG_DFL;
        (void)::sigaction(sig, &reset, nullptr);
      }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(file.c_str(), argv.data());
    childFails(report);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return systemError("fork", "", forkErr);
  }

  // Only the child may hold the write end, or the read below never ends.
  reportWrite.reset();
  int execErr = 0;
  std::size_t got = 0;
  while (got < sizeof execErr) {
    ssize_t n =
        ::read(reportRead.get(), reinterpret_cast<char*>(&execErr) + got, sizeof execErr - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == sizeof execErr) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return systemError("fork/exec", file, execErr);
  }
  return pid;
}

}  // namespace

Result<completed> runAndWait(const std::string& program, const std::vector<std::string>& args,
                             outputMode output) {
  TORMEL_TRY_ASSIGN(const std::string found, findOnPath(program));
  const std::vector<char*> argv = argvFor(program, args);

  TORMEL_TRY_ASSIGN(uniqueFd null, openNullDevice());
  uniqueFd outRead, outWrite;
  if (output == outputMode::captured) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return systemError("pipe", "", errno);
    }
    outRead.reset(fds[0]);
    outWrite.reset(fds[1]);
    TORMEL_TRY(moveAbove2(outWrite));
  }
  const int childOut = output == outputMode::captured ? outWrite.get() : null.get();

  Result<pid_t> spawned = spawn(found, argv, null.get(), childOut, childOut);
  // Only the child may hold the write end of the output pipe, or the read
  // below never ends.
  null.reset();
  outWrite.reset();
  TORMEL_TRY_ASSIGN(const pid_t pid, std::move(spawned));

  completed result;
  if (outRead.get() >= 0) {
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  outRead.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return systemError("wait", "", errno);
    }
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
    result.exitStatus = -1;
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

Result<pid_t> startInBackground(const std::string& program, const std::vector<std::string>& args) {
  TORMEL_TRY_ASSIGN(const std::string found, findOnPath(program));
  const std::vector<char*> argv = argvFor(program, args);
  TORMEL_TRY_ASSIGN(uniqueFd null, openNullDevice());
  return spawn(found, argv, null.get(), null.get(), null.get());
}

Result<pid_t> startDetached(const std::string& program, const std::vector<std::string>& args,
                            const std::string& errorLog) {
  const std::vector<char*> argv = argvFor(program, args);
  TORMEL_TRY_ASSIGN(uniqueFd null, openNullDevice());
  uniqueFd log(
      ::open(errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.valid()) {
    return systemError("open", errorLog, errno);
  }
  TORMEL_TRY(moveAbove2(log));
  return spawn(program, argv, null.get(), null.get(), log.get(), session::own);
}

}  // namespace tormel::userservice
