#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/sys.h"

namespace tormel::userservice {

namespace {

bool isExecutableFile(const std::string& path) {
  auto info = sys::pathStatus(path);
  return info && S_ISREG(info->st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error notFound(const std::string& program) {
  return makeError("exec: \"" + program + "\": executable file not found in $PATH");
}

// The child's standard streams are set up by dup2 onto 0, 1 and 2 in turn,
// so none of the descriptors it copies from may sit there already (a parent
// started with a closed stdin would get one of them from pipe2).
Status moveAbove2(uniqueFd& fd) {
  if (fd.get() > 2) {
    return {};
  }
  TORMEL_TRY_ASSIGN(fd, sys::duplicateFrom(fd.get(), 3));
  return {};
}

// The log a detached program's standard error goes to: never reached
// through a link, a regular file only (O_NONBLOCK keeps a FIFO in its place
// from holding the start up, and means nothing to a regular file), and
// exactly 0600, whatever the umask took away or an older file allowed.
Result<uniqueFd> openErrorLog(const std::string& file) {
  TORMEL_TRY_ASSIGN(uniqueFd log,
                    sys::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  TORMEL_TRY_ASSIGN(const struct stat info, sys::fileStatus(log.get(), file));
  if (!S_ISREG(info.st_mode)) {
    return makeError("open " + file + ": not a regular file");
  }
  if ((info.st_mode & 07777) != 0600) {
    TORMEL_TRY(sys::changeMode(log.get(), 0600, file));
  }
  return log;
}

}  // namespace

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
  const std::string path = environmentValue("PATH");
  if (path.empty()) {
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
  TORMEL_TRY_ASSIGN(uniqueFd null, sys::open("/dev/null", O_RDWR));
  TORMEL_TRY(moveAbove2(null));
  return null;
}

enum class session { inherited, own };

// What a child gets besides its program and arguments: in, out and err on
// its descriptors 0, 1 and 2 and nothing else above 2, no signal blocked,
// and a session of its own when asked. Released on every way out.
class spawnSetup {
 public:
  spawnSetup(int in, int out, int err, session group) {
    if ((failure_ = ::posix_spawnattr_init(&attributes_)) != 0) {
      return;
    }
    attributesMade_ = true;
    if ((failure_ = ::posix_spawn_file_actions_init(&actions_)) != 0) {
      return;
    }
    actionsMade_ = true;
    for (const auto& [from, to] : {std::pair{in, 0}, std::pair{out, 1}, std::pair{err, 2}}) {
      if ((failure_ = ::posix_spawn_file_actions_adddup2(&actions_, from, to)) != 0) {
        return;
      }
    }
    // Nothing of the caller's above 2 reaches the program, close-on-exec or not.
    if ((failure_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) {
      return;
    }
    // Caught signals fall back to their defaults at exec; SIGPIPE, which the
    // caller may ignore, is put back too, since an ignored disposition would
    // survive exec. Other ignored signals stay ignored, as the caller's own
    // caller chose.
    sigset_t none, toDefault;
    ::sigemptyset(&none);
    ::sigemptyset(&toDefault);
    ::sigaddset(&toDefault, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == session::own) {
      flags |= POSIX_SPAWN_SETSID;
    }
    if ((failure_ = ::posix_spawnattr_setsigmask(&attributes_, &none)) != 0 ||
        (failure_ = ::posix_spawnattr_setsigdefault(&attributes_, &toDefault)) != 0) {
      return;
    }
    failure_ = ::posix_spawnattr_setflags(&attributes_, flags);
  }
  ~spawnSetup() {
    if (actionsMade_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
    if (attributesMade_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  // The error number of the step that failed, or 0.
  int failure() const { return failure_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
  bool attributesMade_ = false;
  bool actionsMade_ = false;
  int failure_ = 0;
};

// Starts file with in on descriptor 0, out on 1 and err on 2, and gives its
// pid once exec has succeeded; when exec fails, the child is already reaped
// and the failure comes back. in, out and err must lie above 2.
Result<pid_t> spawn(const std::string& file, const std::vector<char*>& argv, int in, int out,
                    int err, session group = session::inherited) {
  const spawnSetup setup(in, out, err, group);
  if (setup.failure() != 0) {
    return systemError("fork/exec", file, setup.failure());
  }
  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, file.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (failed != 0) {
    return systemError("fork/exec", file, failed);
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
    TORMEL_TRY_ASSIGN(sys::pipeEnds ends, sys::pipe());
    outRead = std::move(ends.reading);
    outWrite = std::move(ends.writing);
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
  if (outRead.valid()) {
    char buffer[65536];
    while (true) {
      auto n = sys::read(outRead.get(), buffer, "output");
      if (!n || *n == 0) {
        break;
      }
      result.output.append(buffer, *n);
    }
  }
  outRead.reset();

  TORMEL_TRY_ASSIGN(const int status, sys::waitFor(pid));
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
  TORMEL_TRY_ASSIGN(uniqueFd log, openErrorLog(errorLog));
  TORMEL_TRY(moveAbove2(log));
  return spawn(program, argv, null.get(), null.get(), log.get(), session::own);
}

}  // namespace tormel::userservice
