#include "localstate/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::string> readWholeFile(const std::string& path, int& failure) {
  failure = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    failure = errno;
    return systemError("open", path, failure);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure = errno;
      ::close(fd);
      return systemError("read", path, failure);
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // A descriptor opened only for reading has nothing left to lose on close.
  ::close(fd);
  return text;
}

Result<std::string> readWholeFile(const std::string& path) {
  int ignored = 0;
  return readWholeFile(path, ignored);
}

}  // namespace tormel::localstate
