#pragma once

#include <string>

#include "result.h"

namespace tormel::localstate {

// The whole content of a file. Errors name the operation and the path,
// e.g. "open /p/settings.json: No such file or directory".
Result<std::string> readWholeFile(const std::string& path);

// The same, and on failure also the errno of the failing call, for callers
// that must tell a missing file apart from other failures.
Result<std::string> readWholeFile(const std::string& path, int& failure);

// Creates dir and its missing parents with mode 0700 (the umask applies).
// Directories that exist are left alone; the error names the element that
// could not be made or is not a directory.
Status makeDirectories(const std::string& dir);

}  // namespace tormel::localstate
