#include "userservice/manager.h"

#include <unistd.h>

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

bool inAgentUnit(std::string_view cgroupText) {
  // One line per hierarchy, "ID:CONTROLLERS:PATH"; the unified hierarchy's
  // is "0::PATH", systemd's own in the legacy layout "1:name=systemd:PATH".
  constexpr std::string_view kUnit = "/ram-tormel.service";
  while (!cgroupText.empty()) {
    const std::size_t end = cgroupText.find('\n');
    std::string_view line = cgroupText.substr(0, end);
    cgroupText.remove_prefix(end == std::string_view::npos ? cgroupText.size() : end + 1);
    const std::size_t colon = line.find(':');
    const std::size_t second = colon == std::string_view::npos ? colon : line.find(':', colon + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers = line.substr(colon + 1, second - colon - 1);
    if (!controllers.empty() && controllers != "name=systemd") {
      continue;
    }
    if (line.substr(second + 1).ends_with(kUnit)) {
      return true;
    }
  }
  return false;
}

bool startedByManager() {
  // Far more than a process's cgroup lines take.
  constexpr std::size_t kCgroupLimit = std::size_t{1} << 20;
  if (auto text = sys::readWholeFile("/proc/self/cgroup", kCgroupLimit);
      text && inAgentUnit(*text)) {
    return true;
  }
  const std::string manager = environmentValue("MANAGERPID");
  return !manager.empty() && manager == std::to_string(::getppid());
}

}  // namespace tormel::userservice
