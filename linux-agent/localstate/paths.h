#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::localstate {

// The absolute locations of one user's files, computed once per process.
struct paths {
  std::string configDir;
  std::string configFile;
  // Certificates the user trusts for reports beside the system's roots;
  // the user's to make, the program only reads it.
  std::string trustFile;
  std::string stateDir;
  std::string sessionFile;
  std::string lockFile;
  std::string exeFile;
  std::string unitFile;
  std::string desktopFile;
  std::string iconFile;
  // The manual page and the completions install.sh puts in the home.
  std::string manPage;
  std::string bashCompletion;
  std::string zshCompletion;
  std::string fishCompletion;

  bool operator==(const paths&) const = default;
};

// The locations of a user whose home is home, with configHome and
// stateHome in place of $XDG_CONFIG_HOME and $XDG_STATE_HOME; an empty one
// stands for its default under home (.config, .local/state).
paths pathsFor(std::string_view home, std::string_view configHome, std::string_view stateHome);

// pathsFor HOME, XDG_CONFIG_HOME and XDG_STATE_HOME; fails with
// "$HOME is not defined" when HOME is unset or empty.
Result<paths> configLocation();

// Lexical clean-up of a slash-separated path: repeated separators collapse,
// "." elements go, ".." removes the element before it, no trailing separator.
std::string cleanPath(std::string_view path);

// The cleaned directory part of path, up to its last separator; "." for a
// bare name.
std::string directoryOf(std::string_view path);

}  // namespace tormel::localstate
