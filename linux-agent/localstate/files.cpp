#include "localstate/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "localstate/paths.h"

namespace tormel::localstate {

namespace {

// The directory part of a cleaned path; "." for a bare name.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

Status makeDirectories(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return {};
    }
    return systemError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = parentOf(cleanPath(dir));
  if (parent != cleanPath(dir)) {
    TORMEL_TRY(makeDirectories(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return {};
    }
    return systemError("mkdir", dir, err);
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  // A descriptor opened only for reading has nothing left to lose on close.
  const uniqueFd owned(fd);

  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return systemError("stat", path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return systemError("read", path, EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    return makeError("read " + path + ": not a regular file", EINVAL);
  }

  // Regular files ignore O_NONBLOCK. The size is only a hint (files under
  // /proc report none, and a file may grow while it is read), so the read
  // itself enforces the limit and one byte more tells a too large file.
  std::string text;
  const auto hinted = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
  text.reserve((hinted < limit ? hinted : limit) + 1);
  char buffer[16384];
  while (text.size() <= limit) {
    const std::size_t room = limit + 1 - text.size();
    ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > limit) {
    return makeError(
        "read " + path + ": file too large (over " + std::to_string(limit >> 20) + " MiB)", EFBIG);
  }
  return text;
}

}  // namespace tormel::localstate
