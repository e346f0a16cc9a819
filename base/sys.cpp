/*
 * Wraps Linux system calls so that a failure comes back as an Error with the call's name, its
 * subject and the errno, and a success as a plain value. New descriptors are returned in a
 * uniqueFd and are close-on-exec from the moment they exist, so a program started by another
 * thread cannot inherit them. Calls that a signal may interrupt and that can simply be repeated go
 * through retried; close does not. The file readers build on the thin wrappers: readWholeFile
 * opens through openToRead, which accepts regular files only, and reads through read.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tormel::sys {

namespace {

// Runs call until it is not interrupted by a signal; its result stays in
// the returned value and the errno of the last try in errno.
template <class Call>
auto retried(Call call) {
  auto result = call();
  // errno means something only after a failure, so the result is tested first.
  while (result < 0 && errno == EINTR) {
    result = call();
  }
  return result;
}

// Reads errno, so it must directly follow the failed call; anything run in between could change
// the value.
Error failed(std::string_view call, std::string_view subject) {
  return systemError(call, subject, errno);
}

}  // namespace

Result<uniqueFd> open(const std::string& path, int flags, mode_t mode) {
  const int fd = retried([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) {
    return failed("open", path);
  }
  return uniqueFd(fd);
}

Result<uniqueFd> memoryFile(const std::string& name) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    return failed("memfd_create", name);
  }
  return uniqueFd(fd);
}

// May return fewer bytes than the buffer holds; 0 for a buffer that is not empty means the end of
// the file.
Result<std::size_t> read(int fd, std::span<char> buffer, std::string_view subject) {
  const ssize_t n = retried([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) {
    return failed("read", subject);
  }
  return static_cast<std::size_t>(n);
}

Result<uniqueFd> openToRead(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer. A
  // descriptor opened only for reading has nothing left to lose on close.
  TORMEL_TRY_ASSIGN(uniqueFd fd, open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  TORMEL_TRY_ASSIGN(const struct stat info, fileStatus(fd.get(), path));
  if (S_ISDIR(info.st_mode)) {
    return systemError("read", path, EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    return makeError("read " + path + ": not a regular file", EINVAL);
  }
  return fd;
}

// Returns the whole file or an error, never a cut text. A file of exactly limit bytes passes.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
  TORMEL_TRY_ASSIGN(const uniqueFd fd, openToRead(path));
  TORMEL_TRY_ASSIGN(const struct stat info, fileStatus(fd.get(), path));

  // Regular files ignore O_NONBLOCK. The size is only a hint (files under
  // /proc report none, and a file may grow while it is read), so the read
  // itself enforces the limit and one byte more tells a too large file.
  std::string text;
  const auto hinted = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
  // Capped at the limit, so a huge reported size does not reserve memory for a file that will be
  // refused.
  text.reserve((hinted < limit ? hinted : limit) + 1);
  char buffer[16384];
  while (text.size() <= limit) {
    // With a limit of 64 and 60 bytes read, room is 5: enough to reach 65, which proves the file
    // too large, and no more.
    const std::size_t room = limit + 1 - text.size();
    TORMEL_TRY_ASSIGN(const std::size_t n,
                      read(fd.get(), std::span<char>(buffer, std::min(room, sizeof buffer)), path));
    if (n == 0) {
      break;
    }
    text.append(buffer, n);
  }
  if (text.size() > limit) {
    return makeError(
        "read " + path + ": file too large (over " + std::to_string(limit >> 20) + " MiB)", EFBIG);
  }
  return text;
}

// Leaves the descriptor's own file position alone, and may return fewer bytes than asked for.
Result<std::size_t> readAt(int fd, std::span<char> buffer, off_t offset, std::string_view subject) {
  const ssize_t n = retried([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
  if (n < 0) {
    return failed("read", subject);
  }
  return static_cast<std::size_t>(n);
}

// Repeats until all the text is written. After an error, part of it may already be in the file.
Status writeAll(int fd, std::string_view text, std::string_view subject) {
  while (!text.empty()) {
    const ssize_t n = retried([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) {
      return failed("write", subject);
    }
    // Without this check, a write that takes nothing would keep the loop going forever.
    if (n == 0) {
      return makeError("write " + std::string(subject) + ": short write");
    }
    // write may take only a part: if 4 of 10 bytes went out, the next turn sends the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<struct stat> fileStatus(int fd, std::string_view subject) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return failed("stat", subject);
  }
  return info;
}

Result<struct stat> pathStatus(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return failed("stat", path);
  }
  return info;
}

// Describes a symbolic link itself, where pathStatus follows it to its target.
Result<struct stat> linkStatus(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return failed("stat", path);
  }
  return info;
}

// Takes the Result whole, so a file that could not be examined has a version too: the default one,
// the same whatever the error was.
fileVersion versionOf(const Result<struct stat>& info) {
  fileVersion seen;
  if (info) {
    seen.present = true;
    seen.device = info->st_dev;
    seen.inode = info->st_ino;
    seen.size = info->st_size;
    seen.owner = info->st_uid;
    seen.mode = info->st_mode;
    seen.modifiedSeconds = info->st_mtim.tv_sec;
    seen.modifiedNanoseconds = info->st_mtim.tv_nsec;
    seen.changedSeconds = info->st_ctim.tv_sec;
    seen.changedNanoseconds = info->st_ctim.tv_nsec;
  }
  return seen;
}

Status changeMode(int fd, mode_t mode, std::string_view subject) {
  if (retried([&] { return ::fchmod(fd, mode); }) != 0) {
    return failed("chmod", subject);
  }
  return {};
}

Status sync(int fd, std::string_view subject) {
  if (retried([&] { return ::fsync(fd); }) != 0) {
    return failed("sync", subject);
  }
  return {};
}

// Takes the descriptor over, so the caller has nothing left to close whatever the result. The
// Status matters after writing, as some write errors are reported only at close.
Status close(uniqueFd fd, std::string_view subject) {
  // On Linux the descriptor is released even when close reports EINTR, so
  // a second close could hit a descriptor another thread has just opened.
  if (::close(fd.release()) != 0) {
    return failed("close", subject);
  }
  return {};
}

Status rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first because joining the two paths allocates memory, which may change errno.
    const int err = errno;
    return systemError("rename", from + " " + to, err);
  }
  return {};
}

Status makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    return failed("mkdir", path);
  }
  return {};
}

Status unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return failed("unlink", path);
  }
  return {};
}

Status truncate(int fd, off_t length, std::string_view subject) {
  if (retried([&] { return ::ftruncate(fd, length); }) != 0) {
    return failed("truncate", subject);
  }
  return {};
}

// Without LOCK_NB in operation this waits for the lock, and goes on waiting after a signal. With
// it, a lock held elsewhere is an error with code EWOULDBLOCK.
Status lock(int fd, int operation, std::string_view subject) {
  if (retried([&] { return ::flock(fd, operation); }) != 0) {
    return failed("flock", subject);
  }
  return {};
}

Result<std::string> readLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    return failed("readlink", path);
  }
  // readlink cuts a long target without notice and adds no terminating zero, so a full buffer may
  // hold only part of the target and is refused.
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    return systemError("readlink", path, ENAMETOOLONG);
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The copy gets the first free number at or above lowest, which lets a caller keep it clear of the
// low numbers.
Result<uniqueFd> duplicateFrom(int fd, int lowest) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) {
    return failed("fcntl", "");
  }
  return uniqueFd(copy);
}

Result<pipeEnds> pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return failed("pipe", "");
  }
  // pipe2 puts the read end first and the write end second.
  return pipeEnds{uniqueFd(fds[0]), uniqueFd(fds[1])};
}

// Blocks until the child changes state and returns the raw wait status, which callers take apart
// with WIFEXITED and its relatives; it is not the exit code.
Result<int> waitFor(pid_t pid) {
  int status = 0;
  if (retried([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return failed("wait", "");
  }
  return status;
}

// On an error the front of the buffer may already be filled, so its contents count only on
// success.
Status fillRandom(std::span<unsigned char> buffer, unsigned flags) {
  // getrandom may return fewer bytes than asked for.
  while (!buffer.empty()) {
    const ssize_t got = retried([&] { return ::getrandom(buffer.data(), buffer.size(), flags); });
    if (got < 0) {
      return failed("getrandom", "");
    }
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

Result<uniqueFd> socket(int domain, int type, int protocol) {
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    return failed("socket", "");
  }
  return uniqueFd(fd);
}

Status setOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return failed("setsockopt", "");
  }
  return {};
}

Status bind(int fd, const sockaddr* address, socklen_t length) {
  if (::bind(fd, address, length) != 0) {
    return failed("bind", "");
  }
  return {};
}

Status listen(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) {
    return failed("listen", "");
  }
  return {};
}

namespace {

// getsockname and getpeername, which share their signature.
Result<socketAddress> addressBy(int (*call)(int, sockaddr*, socklen_t*), int fd,
                                std::string_view name) {
  socketAddress address;
  // Goes in as the room available and comes back as the address's real size, so it must be set
  // before the call.
  address.length = sizeof address.storage;
  if (call(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    return failed(name, "");
  }
  return address;
}

}  // namespace

Result<socketAddress> localAddress(int fd) {
  return addressBy(::getsockname, fd, "getsockname");
}

Result<socketAddress> peerAddress(int fd) {
  return addressBy(::getpeername, fd, "getpeername");
}

// Returns the count the system took and leaves it to the caller to compare it with the size of the
// message, as readinessNotifier::notify does.
Result<std::size_t> sendTo(int fd, std::span<const char> message, int flags, const sockaddr* target,
                           socklen_t length) {
  const ssize_t sent =
      retried([&] { return ::sendto(fd, message.data(), message.size(), flags, target, length); });
  if (sent < 0) {
    return failed("send", "");
  }
  return static_cast<std::size_t>(sent);
}

// On a stream socket, 0 for a buffer that is not empty means the peer has finished sending; on a
// datagram socket it can be an empty message.
Result<std::size_t> receive(int fd, std::span<char> buffer, int flags) {
  const ssize_t got = retried([&] { return ::recv(fd, buffer.data(), buffer.size(), flags); });
  if (got < 0) {
    return failed("receive", "");
  }
  return static_cast<std::size_t>(got);
}

}  // namespace tormel::sys
