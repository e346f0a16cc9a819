#include "localstate/atomic_json.h"

#include <fcntl.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "base/sys.h"
#include "localstate/files.h"
#include "localstate/paths.h"
#include "localstate/random_hex.h"

namespace tormel::localstate {

namespace {

constexpr int kCreateAttempts = 10000;

// Asks for the rename to reach the disk too. The new file is already in
// place and whole, so a directory that cannot be synced is no failure.
void syncDirectory(const std::string& dir) {
  if (auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY)) {
    (void)sys::sync(fd->get(), dir);
  }
}

}  // namespace

Status atomicJSON(const std::string& target, const json& value) {
  std::string text;
  try {
    text = encodeJSON(value, jsonLayout::indented);
  } catch (const std::exception& error) {
    return makeError(error.what());
  }
  return atomicText(target, text);
}

Status atomicText(const std::string& target, const std::string& text) {
  return atomicFile(target,
                    [&](int fd, const std::string& temp) { return sys::writeAll(fd, text, temp); });
}

Status atomicFile(const std::string& target, const fileFill& fill) {
  const std::string dir = directoryOf(target);
  TORMEL_TRY(makeDirectories(dir));

  // The number only spreads names apart; O_EXCL is what keeps files apart.
  std::string temp;
  uniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    TORMEL_TRY_ASSIGN(const std::uint64_t number, randomNumber());
    temp = cleanPath(dir + "/.ram-tormel-" + std::to_string(number));
    auto created = sys::open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created) {
      fd = std::move(created).value();
    } else if (!sys::isTaken(created.error().code) || attempt + 1 >= kCreateAttempts) {
      return created.takeError();
    }
  }

  // From here on the temporary file goes on every way out but success.
  auto written = [&]() -> Status {
    // The umask may have taken bits away at creation; the mode is exact.
    TORMEL_TRY(sys::changeMode(fd.get(), 0600, temp));
    TORMEL_TRY(fill(fd.get(), temp));
    // Without this a crash soon after the rename can leave an empty file in
    // the target's place.
    TORMEL_TRY(sys::sync(fd.get(), temp));
    TORMEL_TRY(sys::close(std::move(fd), temp));
    return sys::rename(temp, target);
  }();
  if (!written) {
    fd.reset();
    (void)sys::unlink(temp);
    return written;
  }
  syncDirectory(dir);
  return {};
}

}  // namespace tormel::localstate
