#include "localstate/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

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
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

}  // namespace tormel::localstate
