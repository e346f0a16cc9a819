/*
 * Sends a state text as one datagram to the Unix socket whose address an environment variable
 * gives. The address is read and removed from the environment once, then kept for notify, which
 * opens a fresh socket on each call.
 */
#include "agent/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace tormel::agent {

readinessNotifier readinessNotifier::fromEnvironment() {
  const char* value = std::getenv(kNotifySocketVariable);
  // Copied before the unsetenv, which may invalidate the pointer; a second call finds no variable
  // and gets an empty address.
  std::string address = value == nullptr ? std::string() : std::string(value);
  (void)::unsetenv(kNotifySocketVariable);
  return readinessNotifier(std::move(address));
}

Status readinessNotifier::notify(std::string_view state) const {
  // No address means nobody asked to be told: success, with nothing sent.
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
    target.sun_path[0] = '\0';
  }
  // Counts only the bytes used: "@abc" gives the offset of sun_path plus 4, as trailing zeros
  // would become part of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());

  const uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return systemError("notify", address_, errno);
  }
  ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&target), length);
  int err = errno;
  if (sent < 0) {
    return systemError("notify", address_, err);
  }
  if (static_cast<std::size_t>(sent) != state.size()) {
    return makeError("notify " + address_ + ": short write");
  }
  return {};
}

}  // namespace tormel::agent
