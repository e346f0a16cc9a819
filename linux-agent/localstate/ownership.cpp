#include "localstate/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/account.h"
#include "base/sys.h"
#include "localstate/history.h"
#include "localstate/own_files.h"

namespace tormel::localstate {

namespace {

Status judgeOwner(const std::string& path, uid_t self) {
  auto found = sys::pathStatus(path);
  if (!found) {
    // Missing, or unreachable: the reader or writer that comes next makes
    // it, or fails with the system's own text as before.
    return {};
  }
  const struct stat& info = *found;
  if (info.st_uid != self) {
    return makeError(path + " is not owned by this user", EPERM);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return makeError(path + " is writable by other users", EPERM);
  }
  return {};
}

}  // namespace

Status checkOwnedByUser(const std::string& path) {
  const uid_t self = ::geteuid();
  TORMEL_TRY(account::checkDistinct(self));
  return judgeOwner(path, self);
}

Status checkOwnership(const paths& where) {
  const uid_t self = ::geteuid();
  TORMEL_TRY(account::checkDistinct(self));
  // A directory before its files, so the message names the cause.
  const std::string history = historyFileOf(where);
  const std::string agentLog = agentLogFile(where);
  for (const std::string* path : {&where.configDir, &where.configFile, &where.stateDir,
                                  &where.sessionFile, &where.lockFile, &history, &agentLog}) {
    TORMEL_TRY(judgeOwner(*path, self));
  }
  return {};
}

}  // namespace tormel::localstate
