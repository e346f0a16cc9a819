/*
 * Sends each notice as one datagram on a socket opened for that call alone, so a notifier holds
 * nothing but its address. The address is checked only when a notice is sent, and a failure comes
 * back as a Status that names it.
 */
#include "base/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/environment.h"
#include "base/sys.h"

namespace tormel {

readinessNotifier readinessNotifier::fromEnvironment() {
  std::string address = environmentValue(kNotifySocketVariable);
  (void)::unsetenv(kNotifySocketVariable);
  return readinessNotifier(std::move(address));
}

Status readinessNotifier::notify(std::string_view state) const {
  if (address_.empty()) {
    return {};
  }
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const bool abstract = address_.front() == '@';
  if (!abstract && address_.front() != '/') {
    return makeError("notify " + address_ + ": not an absolute path or abstract socket name");
  }
  // A path socket's name may fill sun_path without a terminating zero; an
  // abstract name is the bytes after a leading zero byte, taken by length.
  if (address_.size() > sizeof target.sun_path) {
    return systemError("notify", address_, ENAMETOOLONG);
  }
  std::memcpy(target.sun_path, address_.data(), address_.size());
  if (abstract) {
    // Overwrites the '@' rather than dropping it, so the length stays the same: "@manager" becomes
    // a zero byte and seven letters.
    target.sun_path[0] = '\0';
  }
  // Passing sizeof target instead would make the unused zeros at the end part of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());

  auto fd = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (!fd) {
    return systemError("notify", address_, fd.error().code);
  }
  auto sent = sys::sendTo(fd->get(), state, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&target), length);
  if (!sent) {
    return systemError("notify", address_, sent.error().code);
  }
  if (*sent != state.size()) {
    return makeError("notify " + address_ + ": short write");
  }
  return {};
}

}  // namespace tormel
