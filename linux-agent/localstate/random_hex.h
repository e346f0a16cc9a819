#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tormel::localstate {

// n bytes from the kernel's secure random source as 2n lower-case hex digits.
Result<std::string> randomHex(std::size_t n);

// A number from the same source, for names that only need to spread apart.
Result<std::uint64_t> randomNumber();

}  // namespace tormel::localstate
