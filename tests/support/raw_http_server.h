#pragma once

// Test helper, header only: a stand-in for the agent on 127.0.0.1 that
// answers every connection with fixed bytes (or never), and keeps the exact
// bytes of each request, so tests can give answers no real agent gives and
// see precisely what the client sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tormel::cli::testing {

// What the server does once a connection's request (its headers and the
// body they declare) is in.
struct rawReply {
  std::optional<std::string> bytes;  // nothing: never answers
  bool holdOpen = false;             // after answering, keep the connection until the client leaves
};

// "HTTP/1.1 <status> Reason" with a Content-Length and the body.
inline std::string httpAnswer(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " Reason\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

class rawHttpServer {
 public:
  using clock = std::chrono::steady_clock;

  explicit rawHttpServer(rawReply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this] { serve(); });
  }

  ~rawHttpServer() {
    if (stop_[1] >= 0) {
      (void)!::write(stop_[1], "x", 1);
    }
    if (worker_.joinable()) {
      worker_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  rawHttpServer(const rawHttpServer&) = delete;
  rawHttpServer& operator=(const rawHttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(std::string_view rest = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }

  // One entry per connection that has ended or sent its whole request.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  bool stopping() const {
    pollfd stop{stop_[0], POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
  }

  // Waits for the connection or the stop pipe; true when fd is readable.
  bool readable(int fd, clock::time_point deadline) {
    for (;;) {
      if (clock::now() >= deadline) {
        return false;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, 50);
      if (ready < 0 && errno != EINTR) {
        return false;
      }
      if (fds[1].revents != 0) {
        return false;
      }
      if (ready > 0 && fds[0].revents != 0) {
        return true;
      }
    }
  }

  static bool complete(const std::string& request) {
    auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) {
      return false;
    }
    std::size_t length = 0;
    std::size_t at = request.find("\r\n") + 2;
    while (at < end) {
      std::size_t next = request.find("\r\n", at);
      std::string_view line(request.data() + at, next - at);
      constexpr std::string_view kName = "content-length:";
      if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
        length = std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
      }
      at = next + 2;
    }
    return request.size() >= end + 4 + length;
  }

  void record(const std::string& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }

  void handle(int fd) {
    // No test holds a connection longer than this.
    const auto deadline = clock::now() + std::chrono::seconds(30);
    std::string request;
    bool recorded = false;
    bool peerLeft = false;
    while (!complete(request)) {
      if (!readable(fd, deadline)) {
        break;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        peerLeft = true;
        break;
      }
      request.append(chunk, static_cast<std::size_t>(n));
    }
    if (complete(request)) {
      record(request);
      recorded = true;
      if (reply_.bytes) {
        std::string_view rest = *reply_.bytes;
        while (!rest.empty()) {
          ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) {
            break;
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
    if (!peerLeft && (!reply_.bytes || reply_.holdOpen)) {
      // Until the client gives up; whatever more it sends is dropped.
      while (readable(fd, deadline)) {
        char chunk[4096];
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
          break;
        }
      }
    }
    if (!recorded) {
      record(request);
    }
  }

  void serve() {
    while (!stopping()) {
      if (!readable(listener_, clock::now() + std::chrono::hours(1))) {
        continue;
      }
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++connections_;
      handle(fd);
      ::close(fd);
    }
  }

  rawReply reply_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::thread worker_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
};

// A loopback port with nothing listening on it, for as long as the object
// lives: the socket stays bound and never listens, so a connection there is
// refused and no other test can take the port meanwhile.
class closedPort {
 public:
  closedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~closedPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  closedPort(const closedPort&) = delete;
  closedPort& operator=(const closedPort&) = delete;

  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// True when something accepts connections on the loopback port.
inline bool somethingListens(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return connected;
}

}  // namespace tormel::cli::testing
