#pragma once

// Test helper, header only: a bare HTTP/1.1 client over a POSIX socket to
// 127.0.0.1, so tests see exactly the bytes the agent sends and can send
// half a request, stall, or wait for the server to close.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tormel::testing {

using headerList = std::vector<std::pair<std::string, std::string>>;

struct httpAnswer {
  int status = 0;
  std::string statusLine;
  headerList headers;  // in arrival order
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
        return &value;
      }
    }
    return nullptr;
  }
  std::string headerOr(std::string_view name, std::string fallback = "") const {
    const std::string* found = header(name);
    return found ? *found : fallback;
  }
};

inline std::string buildRequest(std::string_view method, std::string_view target,
                                const headerList& headers = {},
                                std::optional<std::string> body = std::nullopt) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (body) {
    out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  out.append("\r\n");
  if (body) {
    out.append(*body);
  }
  return out;
}

// The account that the test's connections belong to: the agent serves only
// its own. The kernel takes a socket's owner from the file-system uid of the
// thread that makes it, so a test running as root may stand in for another
// account by setting this.
inline uid_t& connectingAccount() {
  static uid_t account = ::getuid();
  return account;
}

// The bytes with a request's bare "Host: 127.0.0.1" (what buildRequest
// writes) given the port, as a browser writes it.
inline std::string hostWithPort(std::string_view raw, unsigned short port) {
  std::string completed(raw);
  const std::string bare = "\r\nHost: 127.0.0.1\r\n";
  const std::string withPort = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto at = completed.find(bare); at != std::string::npos;
       at = completed.find(bare, at + withPort.size())) {
    completed.replace(at, bare.size(), withPort);
  }
  return completed;
}

class loopbackConnection {
 public:
  using clock = std::chrono::steady_clock;

  explicit loopbackConnection(unsigned short port) : port_(port) {
    const bool other = connectingAccount() != ::getuid();
    const uid_t before = other ? static_cast<uid_t>(::setfsuid(connectingAccount())) : 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (other) {
      (void)::setfsuid(before);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~loopbackConnection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  loopbackConnection(const loopbackConnection&) = delete;
  loopbackConnection& operator=(const loopbackConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends bytes as they are, except that a request's bare "Host:
  // 127.0.0.1" (what buildRequest writes) gets this connection's port, as
  // a browser writes it.
  bool send(std::string_view raw) {
    std::string completed = hostWithPort(raw, port_);
    std::string_view bytes = completed;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends what fits without waiting: how many bytes went, 0 when none fit
  // now, nothing when the connection no longer takes any.
  std::optional<std::size_t> sendSome(std::string_view bytes) {
    for (;;) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        return 0;
      }
      return std::nullopt;
    }
  }

  // One whole answer; nothing when it did not come in time or the
  // connection ended first. A HEAD answer has a length but no body.
  std::optional<httpAnswer> readAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                       bool head = false) {
    auto deadline = clock::now() + timeout;
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        httpAnswer answer;
        if (!parseHead(buffer_.substr(0, end), answer)) {
          return std::nullopt;
        }
        // 1xx answers come before the real one.
        if (answer.status >= 100 && answer.status < 200) {
          interim_.push_back(answer.statusLine);
          buffer_.erase(0, end + 4);
          continue;
        }
        std::size_t length = 0;
        if (const std::string* declared = answer.header("Content-Length"); declared && !head) {
          length = std::strtoull(declared->c_str(), nullptr, 10);
        }
        while (buffer_.size() < end + 4 + length) {
          if (!fill(deadline)) {
            return std::nullopt;
          }
        }
        answer.body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return answer;
      }
      if (!fill(deadline)) {
        return std::nullopt;
      }
    }
  }

  // True when the server closed (end of stream or reset) within the time;
  // whatever it still sent is kept for readAnswer.
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  // The status lines of interim (1xx) answers seen so far.
  const std::vector<std::string>& interim() const { return interim_; }

 private:
  // Reads more into the buffer; false at the deadline or at the end.
  bool fill(clock::time_point deadline) {
    if (eof_) {
      return false;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd ready{fd_, POLLIN, 0};
      int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) {
        continue;
      }
      if (polled <= 0) {
        return false;
      }
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  static bool parseHead(const std::string& head, httpAnswer& answer) {
    std::size_t lineEnd = head.find("\r\n");
    answer.statusLine = head.substr(0, lineEnd);
    if (answer.statusLine.rfind("HTTP/1.", 0) != 0 || answer.statusLine.size() < 12) {
      return false;
    }
    answer.status = std::atoi(answer.statusLine.c_str() + 9);
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string::npos) {
        next = head.size();
      }
      std::string line = head.substr(at, next - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
        answer.headers.emplace_back(line.substr(0, colon),
                                    valueStart == std::string::npos ? "" : line.substr(valueStart));
      }
      at = next + 2;
    }
    return true;
  }

  unsigned short port_ = 0;
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::vector<std::string> interim_;
};

// Connects, sends one request and reads its answer.
inline std::optional<httpAnswer> exchange(unsigned short port, const std::string& request,
                                          bool head = false) {
  loopbackConnection connection(port);
  if (!connection.connected() || !connection.send(request)) {
    return std::nullopt;
  }
  return connection.readAnswer(std::chrono::seconds(10), head);
}

}  // namespace tormel::testing
