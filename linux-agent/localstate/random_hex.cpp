#include "localstate/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace tormel::localstate {

Result<std::string> randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted.
  while (filled < n) {
    const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("getrandom", "", errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace tormel::localstate
