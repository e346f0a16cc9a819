#pragma once

// The one reader of the environment. A variable that is set but empty
// counts as unset everywhere in the program, as the shell's ${NAME:-}
// would have it.

#include <cstdlib>
#include <string>

namespace tormel {

// The variable's value; empty when it is unset or empty.
inline std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace tormel
