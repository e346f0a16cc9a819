/*
 * Makes directory chains from the topmost missing parent down, and hands bounded whole-file reads
 * to the sys layer.
 */
#include "localstate/files.h"

#include <sys/stat.h>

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
  // A path that is its own parent ends the recursion; when /a is missing, a call for /a/b makes /a
  // first, then /a/b.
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
  return sys::readWholeFile(path, limit);
}

}  // namespace tormel::localstate
