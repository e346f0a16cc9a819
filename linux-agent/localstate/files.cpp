#include "localstate/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/sys.h"
#include "localstate/paths.h"

namespace tormel::localstate {

Status makeDirectories(const std::string& dir) {
  if (auto info = sys::pathStatus(dir)) {
    if (S_ISDIR(info->st_mode)) {
      return {};
    }
    return systemError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = directoryOf(cleanPath(dir));
  if (parent != cleanPath(dir)) {
    TORMEL_TRY(makeDirectories(parent));
  }
  Status made = sys::makeDirectory(dir, 0700);
  if (!made) {
    // Another process may have made it in the meantime.
    if (auto info = sys::linkStatus(dir); info && S_ISDIR(info->st_mode)) {
      return {};
    }
    return made;
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer. A
  // descriptor opened only for reading has nothing left to lose on close.
  TORMEL_TRY_ASSIGN(const uniqueFd fd, sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  TORMEL_TRY_ASSIGN(const struct stat info, sys::fileStatus(fd.get(), path));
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
    TORMEL_TRY_ASSIGN(
        const std::size_t n,
        sys::read(fd.get(), std::span<char>(buffer, std::min(room, sizeof buffer)), path));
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

}  // namespace tormel::localstate
