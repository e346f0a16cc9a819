#include "userservice/manager.h"

#include <string>

#include "base/environment.h"
#include "base/sys.h"
#include "base/text.h"

namespace tormel::userservice {

bool userManagerPresent() {
  const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
  if (runtime.empty()) {
    return false;
  }
  return sys::linkStatus(runtime + "/systemd/private").ok();
}

bool saysNoBus(const Error& failure) {
  // "Failed to connect to bus: No medium found", or "Failed to connect to
  // user scope bus via local transport: ..." in newer versions.
  const std::string lower = text::asciiLowered(failure.text);
  const auto at = lower.find("failed to connect to ");
  return at != std::string::npos && lower.find("bus", at) != std::string::npos;
}

}  // namespace tormel::userservice
