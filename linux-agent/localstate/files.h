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

}  // namespace tormel::localstate
