#pragma once

// Readiness and stopping notices to the service manager that started the
// agent: one datagram per notice on the AF_UNIX socket that NOTIFY_SOCKET
// names. Started by hand (no NOTIFY_SOCKET) the agent sends nothing.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel {

inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

class readinessNotifier {
 public:
  // An address of "" sends nothing; one that starts with '@' names a socket
  // in the abstract namespace, any other must be an absolute path.
  explicit readinessNotifier(std::string address) : address_(std::move(address)) {}

  // Takes the address from NOTIFY_SOCKET and removes the variable, so that
  // the programs the agent runs (systemctl, xdg-open) do not inherit it and
  // notify on the agent's behalf. Changes the environment: call it before
  // any other thread starts.
  static readinessNotifier fromEnvironment();

  bool active() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Sends one notice such as "READY=1"; success without an address.
  Status notify(std::string_view state) const;

 private:
  std::string address_;
};

}  // namespace tormel
