#pragma once

#include <string_view>

#include "localstate/paths.h"

namespace tormel::cli {

// The closing line's addition when the program came with the Debian package.
inline constexpr std::string_view kPackageRemoval =
    "The program itself belongs to the package ram-tormel; remove it with: sudo apt remove "
    "ram-tormel\n";

// Whether the running executable, by the real path of /proc/self/exe, is
// packagedExecutable (also through links). False when either path cannot be
// resolved: a program of unknown origin is treated as the user's own.
bool runsAsPackaged(std::string_view packagedExecutable);

// where, less any location that is packagedExecutable itself (a link to it
// is the user's and stays in), so that removing the user's files cannot
// take the package's program: ~/.local/bin may be a link to /usr/bin.
localstate::paths withoutPackagedFiles(localstate::paths where,
                                       std::string_view packagedExecutable);

}  // namespace tormel::cli
