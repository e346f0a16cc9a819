#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace tormel::localstate {

// n bytes from the kernel's secure random source as 2n lower-case hex digits.
Result<std::string> randomHex(std::size_t n);

}  // namespace tormel::localstate
