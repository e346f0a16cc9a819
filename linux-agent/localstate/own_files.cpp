#include "localstate/own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/sys.h"
#include "localstate/history.h"

namespace tormel::localstate {

namespace {

constexpr std::string_view kTemporaryPrefix = ".ram-tormel-";

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || name.size() == kTemporaryPrefix.size()) {
    return false;
  }
  name.remove_prefix(kTemporaryPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Only regular files of exactly that name, and no link is followed: the
// directory is opened without following one, and an entry is judged and
// removed by its own name inside it.
void removeTemporaryFiles(const std::string& dir) {
  auto opened = sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) {
    return;
  }
  DIR* listing = ::fdopendir(opened->get());
  if (listing == nullptr) {
    return;
  }
  // The listing owns the descriptor from here on; closedir closes it.
  const int fd = opened->release();
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    if (isTemporaryName(entry->d_name) &&
        ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      (void)::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

std::string agentLogFile(const paths& where) {
  return where.stateDir + "/agent.log";
}

void removeOwnFiles(const paths& where) {
  // Files before the directories that hold them, so that each directory is
  // empty by the time its turn comes unless something foreign is left in it.
  const std::string history = historyFileOf(where);
  const std::string agentLog = agentLogFile(where);
  const std::string* const order[] = {
      &where.sessionFile,   &where.lockFile,       &history,         &agentLog,
      &where.configFile,    &where.trustFile,      &where.unitFile,  &where.exeFile,
      &where.desktopFile,   &where.iconFile,       &where.manPage,   &where.bashCompletion,
      &where.zshCompletion, &where.fishCompletion, &where.configDir, &where.stateDir,
  };
  for (const std::string* path : order) {
    if (path == &where.configDir || path == &where.stateDir) {
      removeTemporaryFiles(*path);
    }
    // remove(3): unlink a file, rmdir a directory (only when empty).
    (void)std::remove(path->c_str());
  }
}

}  // namespace tormel::localstate
