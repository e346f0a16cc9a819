#pragma once

// The one place the program makes system calls that can fail. Each call here
// retries EINTR where repeating it is sound, hands back a descriptor as a
// uniqueFd, and fails with an Error whose text is "<call> <subject>: <the
// system's reason>" and whose code is the errno, so that callers tell causes
// apart by code and the user reads the same text wherever the call fails.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tormel::sys {

// ----- what an errno says ---------------------------------------------------

// The path does not exist (or a directory on the way to it does not).
constexpr bool isMissing(int err) {
  return err == ENOENT;
}

// The name is already taken (O_EXCL, mkdir).
constexpr bool isTaken(int err) {
  return err == EEXIST;
}

// O_NOFOLLOW met a symbolic link in the last component.
constexpr bool isSymbolicLink(int err) {
  return err == ELOOP;
}

// accept(2) failed for this one connection only: a signal came, or a peer
// gave up while it waited in the queue. The next one may be taken at once.
constexpr bool acceptMayGoOn(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

// accept(2) failed for a moment: the process or the system ran out of
// descriptors or memory. Accepting again after a pause may work.
constexpr bool acceptMayWorkLater(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// ----- files ------------------------------------------------------------------

// open(2), close-on-exec always. "open PATH".
Result<uniqueFd> open(const std::string& path, int flags, mode_t mode = 0);

// read(2) into buffer: how many bytes came, 0 at the end. "read SUBJECT".
Result<std::size_t> read(int fd, std::span<char> buffer, std::string_view subject);

// A regular file opened for reading: "open PATH: ...", "read PATH: not a
// regular file" (code EINVAL) or "read PATH: Is a directory" (EISDIR). A
// FIFO or device in its place is refused without waiting.
Result<uniqueFd> openToRead(const std::string& path);

// The whole content of a regular file of at most limit bytes, read to its
// end: the errors of openToRead, or "read PATH: file too large (over N
// MiB)" (EFBIG).
Result<std::string> readWholeFile(const std::string& path, std::size_t limit);

// pread(2) at offset. "read SUBJECT".
Result<std::size_t> readAt(int fd, std::span<char> buffer, off_t offset, std::string_view subject);

// write(2) until all of text is written. "write SUBJECT", or "write SUBJECT:
// short write" when the file takes no more.
Status writeAll(int fd, std::string_view text, std::string_view subject);

// memfd_create(2), close-on-exec always: a file in memory that no
// directory lists. "memfd_create NAME".
Result<uniqueFd> memoryFile(const std::string& name);

// fstat(2). "stat SUBJECT".
Result<struct stat> fileStatus(int fd, std::string_view subject);

// stat(2) and lstat(2). "stat PATH".
Result<struct stat> pathStatus(const std::string& path);
Result<struct stat> linkStatus(const std::string& path);

// What tells one version of a file from another, from a status query: a
// file replaced by a rename has another inode, one rewritten in place
// another size or modification time, one whose owner or mode changed
// another change time. Not present when the query failed.
struct fileVersion {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  long long modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  long long changedSeconds = 0;
  long changedNanoseconds = 0;

  bool operator==(const fileVersion&) const = default;
};
fileVersion versionOf(const Result<struct stat>& info);

// fchmod(2). "chmod SUBJECT".
Status changeMode(int fd, mode_t mode, std::string_view subject);

// fsync(2). "sync SUBJECT".
Status sync(int fd, std::string_view subject);

// close(2) of a descriptor whose last writes must be known to have
// succeeded. Never repeated: the descriptor is gone either way. "close SUBJECT".
Status close(uniqueFd fd, std::string_view subject);

// rename(2). "rename FROM TO".
Status rename(const std::string& from, const std::string& to);

// mkdir(2). "mkdir PATH".
Status makeDirectory(const std::string& path, mode_t mode);

// unlink(2). "unlink PATH".
Status unlink(const std::string& path);

// ftruncate(2). "truncate SUBJECT".
Status truncate(int fd, off_t length, std::string_view subject);

// flock(2). "flock SUBJECT".
Status lock(int fd, int operation, std::string_view subject);

// readlink(2), the whole target. "readlink PATH".
Result<std::string> readLink(const std::string& path);

// fcntl(F_DUPFD_CLOEXEC): a copy of fd numbered lowest or higher. "fcntl".
Result<uniqueFd> duplicateFrom(int fd, int lowest);

// pipe2(2), close-on-exec at both ends. "pipe".
struct pipeEnds {
  uniqueFd reading;
  uniqueFd writing;
};
Result<pipeEnds> pipe();

// ----- processes ----------------------------------------------------------------

// waitpid(2) for pid's end: its wait status. "wait".
Result<int> waitFor(pid_t pid);

// getrandom(2) until buffer is full. "getrandom".
Status fillRandom(std::span<unsigned char> buffer, unsigned flags = 0);

// ----- sockets ------------------------------------------------------------------

// socket(2), close-on-exec always. "socket".
Result<uniqueFd> socket(int domain, int type, int protocol);

// setsockopt(2) of an int option. "setsockopt".
Status setOption(int fd, int level, int name, int value);

// bind(2) and listen(2). "bind", "listen".
Status bind(int fd, const sockaddr* address, socklen_t length);
Status listen(int fd, int backlog);

// getsockname(2) and getpeername(2). "getsockname", "getpeername".
struct socketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
Result<socketAddress> localAddress(int fd);
Result<socketAddress> peerAddress(int fd);

// sendto(2) of one message: how many bytes went. "send".
Result<std::size_t> sendTo(int fd, std::span<const char> message, int flags, const sockaddr* target,
                           socklen_t length);

// recv(2): how many bytes came, 0 at the end. "receive".
Result<std::size_t> receive(int fd, std::span<char> buffer, int flags);

}  // namespace tormel::sys
