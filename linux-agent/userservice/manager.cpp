#include "userservice/manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/text.h"

namespace tormel::userservice {

bool userManagerPresent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return false;
  }
  const std::string socket = std::string(runtime) + "/systemd/private";
  struct stat st;
  return ::lstat(socket.c_str(), &st) == 0;
}

bool saysNoBus(const Error& failure) {
  // "Failed to connect to bus: No medium found", or "Failed to connect to
  // user scope bus via local transport: ..." in newer versions.
  const std::string lower = text::asciiLowered(failure.text);
  const auto at = lower.find("failed to connect to ");
  return at != std::string::npos && lower.find("bus", at) != std::string::npos;
}

}  // namespace tormel::userservice
