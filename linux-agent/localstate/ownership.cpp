#include "localstate/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sys.h"
#include "localstate/history.h"

namespace tormel::localstate {

Status checkOwnedByUser(const std::string& path) {
  auto found = sys::pathStatus(path);
  if (!found) {
    // Missing, or unreachable: the reader or writer that comes next makes
    // it, or fails with the system's own text as before.
    return {};
  }
  const struct stat& info = *found;
  if (info.st_uid != ::geteuid()) {
    return makeError(path + " is not owned by this user", EPERM);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return makeError(path + " is writable by other users", EPERM);
  }
  return {};
}

Status checkOwnership(const paths& where) {
  // A directory before its files, so the message names the cause.
  const std::string history = historyFileOf(where);
  for (const std::string* path : {&where.configDir, &where.configFile, &where.stateDir,
                                  &where.sessionFile, &where.lockFile, &history}) {
    TORMEL_TRY(checkOwnedByUser(*path));
  }
  return {};
}

}  // namespace tormel::localstate
