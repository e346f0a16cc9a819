#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace tormel::localstate {

// The largest file readWholeFile takes; the program's own files are far
// smaller, so anything bigger is not one of them.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The whole content of a regular file of at most limit bytes (whole MiB). Errors name
// the operation and the path, e.g. "open /p/settings.json: No such file or
// directory", "read /p/settings.json: not a regular file" or "read
// /p/settings.json: file too large (over 1 MiB)". A FIFO or device in the
// file's place is refused without waiting for a writer.
//
// The error's code tells a missing file apart from other failures: ENOENT
// only when the file does not exist, EISDIR for a directory, EINVAL for any
// other kind of file that is not regular, EFBIG for one that is too large.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit = kMaxFileBytes);

// Creates dir and its missing parents with mode 0700 (the umask applies).
// Directories that exist are left alone; the error names the element that
// could not be made or is not a directory.
Status makeDirectories(const std::string& dir);

}  // namespace tormel::localstate
