#include "cli/packaged.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tormel::cli {

namespace {

std::optional<std::string> realPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// lstat for the location, so that a link is judged as itself: removing it
// leaves its target alone. Directories on the way are followed, as the
// removal follows them.
bool isSameFile(const std::string& location, const std::string& packaged) {
  struct stat own {};
  struct stat target {};
  return ::lstat(location.c_str(), &own) == 0 && ::stat(packaged.c_str(), &target) == 0 &&
         own.st_dev == target.st_dev && own.st_ino == target.st_ino;
}

}  // namespace

bool runsAsPackaged(std::string_view packagedExecutable) {
  const auto running = realPath("/proc/self/exe");
  const auto packaged = realPath(std::string(packagedExecutable));
  return running && packaged && *running == *packaged;
}

localstate::paths withoutPackagedFiles(localstate::paths where,
                                       std::string_view packagedExecutable) {
  const std::string packaged(packagedExecutable);
  for (std::string* location :
       {&where.exeFile, &where.unitFile, &where.desktopFile, &where.iconFile}) {
    if (isSameFile(*location, packaged)) {
      // remove("") fails and touches nothing.
      location->clear();
    }
  }
  return where;
}

}  // namespace tormel::cli
