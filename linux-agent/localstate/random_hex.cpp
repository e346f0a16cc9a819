/*
 * Passes bytes from sys::fillRandom on as text or as a number; a failed fill goes back to the
 * caller before a byte is used.
 */
#include "localstate/random_hex.h"

#include <vector>

#include <fmt/format.h>

#include "base/sys.h"

namespace tormel::localstate {

Result<std::string> randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  TORMEL_TRY(sys::fillRandom(bytes));
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

Result<std::uint64_t> randomNumber() {
  unsigned char bytes[sizeof(std::uint64_t)];
  TORMEL_TRY(sys::fillRandom(bytes));
  std::uint64_t number = 0;
  for (unsigned char byte : bytes) {
    // The first byte ends up highest: 0x01 then 0x02 gives 0x0102.
    number = number << 8 | byte;
  }
  return number;
}

}  // namespace tormel::localstate
