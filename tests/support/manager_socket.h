#pragma once

// Test helper, header only: the service manager's side of NOTIFY_SOCKET,
// a datagram socket bound to a path, for the notices of a program under test.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace tormel::testing {

class managerSocket {
 public:
  explicit managerSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~managerSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  managerSocket(const managerSocket&) = delete;
  managerSocket& operator=(const managerSocket&) = delete;

  bool bound() const { return bound_; }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buffer[256];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::nullopt : std::optional(std::string(buffer, static_cast<size_t>(got)));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace tormel::testing
