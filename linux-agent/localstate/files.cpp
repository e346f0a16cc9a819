#include "localstate/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tormel::localstate {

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
