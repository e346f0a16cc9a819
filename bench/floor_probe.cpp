// The floor a loopback HTTP server can reach for GET /api/state: one thread,
// epoll, HTTP/1.1 keep-alive, and per request one pread of /proc/meminfo on
// a descriptor kept open, answered with a JSON body of the size given. No
// check of any kind, no timers, no header parsing beyond finding the end of
// each request: what is left over the agent's cost is what its own work costs.
//
//   floor_probe PORT_FILE BODY_BYTES
//
// Listens on 127.0.0.1 on a port the system picks and writes that port to
// PORT_FILE once it accepts connections. Ends on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

volatile sig_atomic_t stopping = 0;

// Ends the loop at its next wake-up, so that a profiler sees a normal exit.
void stop(int) {
  stopping = 1;
}

std::uint64_t fieldOf(std::string_view text, std::string_view name) {
  auto at = text.find(name);
  if (at == std::string_view::npos) {
    return 0;
  }
  return std::strtoull(text.data() + at + name.size(), nullptr, 10) * 1024;
}

struct peer {
  std::string input;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_probe PORT_FILE BODY_BYTES\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  const std::size_t bodyBytes = std::strtoul(argv[2], nullptr, 10);
  const int meminfo = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (meminfo < 0 || listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("floor_probe");
    return 1;
  }
  const int loop = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(loop, EPOLL_CTL_ADD, listener, &event);
  {
    const std::string port = std::to_string(ntohs(address.sin_port)) + "\n";
    const std::string temporary = std::string(argv[1]) + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) {
      std::perror("floor_probe: port file");
      return 1;
    }
    std::fputs(port.c_str(), out);
    std::fclose(out);
    std::rename(temporary.c_str(), argv[1]);
  }

  std::unordered_map<int, peer> peers;
  char file[8192];
  char chunk[16384];
  epoll_event ready[64];
  for (;;) {
    // A bounded wait, so that a stop is seen even where a profiler
    // restarts the interrupted call.
    const int count = ::epoll_wait(loop, ready, 64, 100);
    if (stopping) {
      return 0;
    }
    if (count < 0) {
      if (errno == EINTR && !stopping) {
        continue;
      }
      if (stopping) {
        return 0;
      }
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (accepted < 0) {
            break;
          }
          int on = 1;
          ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.fd = accepted;
          ::epoll_ctl(loop, EPOLL_CTL_ADD, accepted, &add);
          peers[accepted];
        }
        continue;
      }
      peer& from = peers[fd];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        ::close(fd);
        peers.erase(fd);
        continue;
      }
      from.input.append(chunk, static_cast<std::size_t>(got));
      std::string output;
      for (auto end = from.input.find("\r\n\r\n"); end != std::string::npos;
           end = from.input.find("\r\n\r\n")) {
        from.input.erase(0, end + 4);
        const ssize_t read = ::pread(meminfo, file, sizeof file - 1, 0);
        const std::string_view text(file, read > 0 ? static_cast<std::size_t>(read) : 0);
        std::string body =
            "{\"total_bytes\":" + std::to_string(fieldOf(text, "MemTotal:")) +
            ",\"available_bytes\":" + std::to_string(fieldOf(text, "MemAvailable:")) +
            ",\"pad\":\"";
        const std::size_t tail = 3;  // "}\n and the closing quote
        body.append(bodyBytes > body.size() + tail ? bodyBytes - body.size() - tail : 0, 'x');
        body.append("\"}\n");
        output +=
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      if (!output.empty()) {
        (void)::write(fd, output.data(), output.size());
      }
    }
  }
}
