#include "localstate/random_hex.h"

#include <vector>

#include "base/sys.h"

namespace tormel::localstate {

Result<std::string> randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  TORMEL_TRY(sys::fillRandom(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

Result<std::uint64_t> randomNumber() {
  unsigned char bytes[sizeof(std::uint64_t)];
  TORMEL_TRY(sys::fillRandom(bytes));
  std::uint64_t number = 0;
  for (unsigned char byte : bytes) {
    number = number << 8 | byte;
  }
  return number;
}

}  // namespace tormel::localstate
