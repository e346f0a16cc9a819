// A load of reports as agents send them: POST /api/ram/report with the
// four-field JSON body, a fresh random device id each time and reported_at
// the present second, over TLS (1.2 or 1.3, ALPN http/1.1, the server's
// certificate checked against a CA file) or plain HTTP. Either a new
// connection per report, as the agent makes, resuming the TLS session of an
// earlier one (each thread keeps the newest session its connections were
// given; --session first keeps offering the first one), or connections
// kept alive for report after report.
//
//   report_load --target 127.0.0.1:PORT [--ca FILE | --plain]
//               [--connect new|keep] [--concurrency N] [--threads N]
//               [--duration SECONDS | --count N] [--forwarded]
//               [--tls-version 1.2|1.3] [--groups LIST] [--hold]
//               [--session first|newest]
//
// A few threads, each with its own epoll loop over its share of the
// clients, so that 10,000 concurrent clients cost no thread each. The
// target must be a loopback address. --forwarded adds X-Forwarded-For with a
// random address in 10.0.0.0/8 (a random /24 per report), for a server that
// trusts this host as a proxy and counts its limits per network. Each
// connection's source is one of 64 loopback addresses (127.0.0.2 to
// 127.0.0.65), so that closed connections waiting out TIME_WAIT do not use
// up the ports of one address. --hold makes each connection send one
// report and then stay open and idle until --duration ends, as a fleet's
// agents between reports would hold connections if they kept them.
//
// Prints one line of key=value figures: completed reports, seconds, rate,
// p50/p99/max latency in microseconds (from the connect when each report
// has its own connection, from the first byte written when kept alive),
// answers by status, failures (refused or broken connections, answers that
// could not be read, time-outs), TLS handshakes and the share resumed, the
// held connections still open at the end and those the server closed, and
// ok=1 when every answer was 204 and nothing failed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;

struct options {
  sockaddr_in target{};
  std::string ca;
  bool tls = true;
  bool keepAlive = false;
  bool forwarded = false;
  // Each connection sends one report, then stays open and idle until the end.
  bool hold = false;
  // Offer the first session a thread was given rather than the newest.
  bool firstSession = false;
  // The key share of a TLS 1.3 handshake, resumed or not: OpenSSL's own
  // order, whatever the machine's openssl.cnf puts first.
  std::string groups = "X25519:P-256";
  int tlsVersion = 0;  // 0: 1.2 or 1.3, as the server chooses
  std::size_t concurrency = 64;
  std::size_t threads = 4;
  double durationSeconds = 10;
  std::uint64_t count = 0;  // 0: run for durationSeconds
};

constexpr std::chrono::seconds kAnswerTimeout{30};
constexpr int kSourceAddresses = 64;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "report_load: %s\n"
               "usage: report_load --target 127.0.0.1:PORT [--ca FILE | --plain] "
               "[--connect new|keep] [--concurrency N] [--threads N] "
               "[--duration SECONDS | --count N] [--forwarded] [--tls-version 1.2|1.3] [--groups "
               "LIST] [--hold] [--session first|newest]\n",
               why);
  std::exit(2);
}

std::uint64_t wholeNumber(const char* text, const char* name) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0) {
    usage(name);
  }
  return value;
}

options parseOptions(int argc, char** argv) {
  options parsed;
  bool haveTarget = false;
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    const auto value = [&]() -> const char* {
      if (at + 1 >= argc) {
        usage("an option wants a value");
      }
      return argv[++at];
    };
    if (word == "--target") {
      const std::string text = value();
      const auto colon = text.rfind(':');
      if (colon == std::string::npos) {
        usage("--target wants ADDR:PORT");
      }
      const std::string host = text.substr(0, colon);
      parsed.target.sin_family = AF_INET;
      if (::inet_pton(AF_INET, host.c_str(), &parsed.target.sin_addr) != 1) {
        usage("--target wants an IPv4 literal");
      }
      // Only this machine: nothing of this load may leave the loopback.
      if ((ntohl(parsed.target.sin_addr.s_addr) >> 24) != 127) {
        usage("--target must be a loopback address (127.0.0.0/8)");
      }
      const auto port = wholeNumber(text.c_str() + colon + 1, "--target: not a port");
      if (port > 65535) {
        usage("--target: not a port");
      }
      parsed.target.sin_port = htons(static_cast<std::uint16_t>(port));
      haveTarget = true;
    } else if (word == "--ca") {
      parsed.ca = value();
    } else if (word == "--plain") {
      parsed.tls = false;
    } else if (word == "--connect") {
      const std::string_view mode = value();
      if (mode != "new" && mode != "keep") {
        usage("--connect wants new or keep");
      }
      parsed.keepAlive = mode == "keep";
    } else if (word == "--concurrency") {
      parsed.concurrency = wholeNumber(value(), "--concurrency wants a whole number");
    } else if (word == "--threads") {
      parsed.threads = wholeNumber(value(), "--threads wants a whole number");
    } else if (word == "--duration") {
      parsed.durationSeconds = std::strtod(value(), nullptr);
      if (!(parsed.durationSeconds > 0)) {
        usage("--duration wants seconds");
      }
    } else if (word == "--count") {
      parsed.count = wholeNumber(value(), "--count wants a whole number");
    } else if (word == "--tls-version") {
      const std::string_view version = value();
      if (version != "1.2" && version != "1.3") {
        usage("--tls-version wants 1.2 or 1.3");
      }
      parsed.tlsVersion = version == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
    } else if (word == "--groups") {
      parsed.groups = value();
    } else if (word == "--session") {
      const std::string_view which = value();
      if (which != "first" && which != "newest") {
        usage("--session wants first or newest");
      }
      parsed.firstSession = which == "first";
    } else if (word == "--hold") {
      parsed.hold = true;
      parsed.keepAlive = true;
    } else if (word == "--forwarded") {
      parsed.forwarded = true;
    } else {
      usage("unknown option");
    }
  }
  if (!haveTarget) {
    usage("--target is required");
  }
  if (parsed.tls && parsed.ca.empty()) {
    usage("TLS wants --ca FILE (or --plain)");
  }
  parsed.threads = std::min(parsed.threads, parsed.concurrency);
  return parsed;
}

// splitmix64: fast, and seeded from the system's random source per thread.
class randomBits {
 public:
  randomBits() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&state_), sizeof state_) != 1) {
      state_ = static_cast<std::uint64_t>(steadyClock::now().time_since_epoch().count());
    }
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

// What one thread counted.
struct tally {
  std::map<int, std::uint64_t> byStatus;
  std::uint64_t failures = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t held = 0;        // connections idle at the end (--hold)
  std::uint64_t closedHeld = 0;  // held ones the server closed
  std::uint64_t handshakes = 0;
  std::uint64_t resumed = 0;
  std::vector<std::uint32_t> latenciesUs;
};

enum class phase { connecting, handshaking, writing, reading, held };

struct client {
  int fd = -1;
  SSL* ssl = nullptr;
  phase state = phase::connecting;
  std::string out;
  std::size_t written = 0;
  std::string in;
  steadyClock::time_point started;
  steadyClock::time_point lastProgress;
  unsigned source = 0;
};

class worker {
 public:
  worker(const options& config, std::size_t clients, std::atomic<std::uint64_t>& claimed,
         steadyClock::time_point deadline)
      : config_(config), claimed_(claimed), deadline_(deadline), clients_(clients) {}

  ~worker() {
    for (auto& one : clients_) {
      closeClient(one);
    }
    if (latest_ != nullptr) {
      SSL_SESSION_free(latest_);
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
    }
    if (loop_ >= 0) {
      ::close(loop_);
    }
  }

  bool prepare() {
    loop_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop_ < 0) {
      std::perror("report_load: epoll");
      return false;
    }
    if (!config_.tls) {
      return true;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, config_.ca.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "report_load: cannot read the CA file %s\n", config_.ca.c_str());
      return false;
    }
    if (config_.tlsVersion != 0) {
      SSL_CTX_set_min_proto_version(ctx_, config_.tlsVersion);
      SSL_CTX_set_max_proto_version(ctx_, config_.tlsVersion);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    if (SSL_CTX_set1_groups_list(ctx_, config_.groups.c_str()) != 1) {
      std::fprintf(stderr, "report_load: unknown key exchange groups %s\n", config_.groups.c_str());
      return false;
    }
    // Sessions are kept here, not in OpenSSL's cache: the newest one a
    // connection of this thread was given is offered by the next.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_app_data(ctx_, this);
    SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION* session) -> int {
      auto* self = static_cast<worker*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      if (self->latest_ != nullptr && self->config_.firstSession) {
        return 0;  // not kept
      }
      if (self->latest_ != nullptr) {
        SSL_SESSION_free(self->latest_);
      }
      self->latest_ = session;
      return 1;  // kept: ours to free
    });
    return true;
  }

  void run() {
    std::vector<epoll_event> events(std::min<std::size_t>(clients_.size(), 1024));
    for (std::size_t index = 0; index < clients_.size(); ++index) {
      clients_[index].source = static_cast<unsigned>(index % kSourceAddresses);
      begin(clients_[index]);
    }
    auto lastSweep = steadyClock::now();
    while (active_ > 0 || !retry_.empty() || (config_.hold && steadyClock::now() < deadline_)) {
      const int ready = ::epoll_wait(loop_, events.data(), static_cast<int>(events.size()), 100);
      if (ready < 0 && errno != EINTR) {
        std::perror("report_load: epoll_wait");
        return;
      }
      for (int at = 0; at < ready; ++at) {
        auto& one = clients_[events[static_cast<std::size_t>(at)].data.u64];
        advance(one);
      }
      // Broken connections start again here, not from inside their own
      // failure, so that a server that refuses every one cannot nest them.
      std::vector<std::size_t> again;
      again.swap(retry_);
      for (const auto index : again) {
        begin(clients_[index]);
      }
      const auto now = steadyClock::now();
      if (config_.count == 0 && now >= deadline_) {
        countHeld();
        return;  // reports under way at the deadline are not counted
      }
      if (now - lastSweep > std::chrono::seconds(1)) {
        lastSweep = now;
        for (auto& one : clients_) {
          if (one.fd >= 0 && one.state != phase::held && now - one.lastProgress > kAnswerTimeout) {
            ++tally_.timeouts;
            restart(one);
          }
        }
      }
    }
  }

  tally& counted() { return tally_; }

 private:
  std::size_t indexOf(const client& one) const {
    return static_cast<std::size_t>(&one - clients_.data());
  }

  // Claims the next report, or none when the count or the time is up.
  bool claim() {
    if (config_.count != 0) {
      return claimed_.fetch_add(1, std::memory_order_relaxed) < config_.count;
    }
    return steadyClock::now() < deadline_;
  }

  void begin(client& one) {
    if (!claim()) {
      return;
    }
    ++active_;
    one.started = steadyClock::now();
    connectClient(one);
  }

  void connectClient(client& one) {
    one.lastProgress = steadyClock::now();
    one.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (one.fd < 0) {
      std::perror("report_load: socket");
      failAndStop(one);
      return;
    }
    const int on = 1;
    ::setsockopt(one.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(one.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000002u + one.source);
    ::bind(one.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.u64 = indexOf(one);
    ::epoll_ctl(loop_, EPOLL_CTL_ADD, one.fd, &event);
    one.state = phase::connecting;
    if (::connect(one.fd, reinterpret_cast<const sockaddr*>(&config_.target),
                  sizeof config_.target) != 0 &&
        errno != EINPROGRESS) {
      ++tally_.failures;
      restart(one);
      return;
    }
    one.in.clear();
    composeRequest(one);
  }

  void composeRequest(client& one) {
    char deviceId[33];
    std::snprintf(deviceId, sizeof deviceId, "%016" PRIx64 "%016" PRIx64, random_.next(),
                  random_.next());
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char reportedAt[21];
    std::strftime(reportedAt, sizeof reportedAt, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // A machine of 2 to 64 GiB with some of it free, as fleets hold.
    const std::uint64_t total = (std::uint64_t{2} << (random_.next() % 6)) << 30;
    const std::uint64_t available = total / 100 * (5 + random_.next() % 90);
    char body[160];
    const int bodyLength = std::snprintf(body, sizeof body,
                                         "{\"device_id\":\"%s\",\"total_bytes\":%" PRIu64
                                         ",\"available_bytes\":%" PRIu64 ",\"reported_at\":\"%s\"}",
                                         deviceId, total, available, reportedAt);
    one.out.clear();
    one.out += "POST /api/ram/report HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    one.out += "Content-Type: application/json\r\nAccept: */*\r\n";
    if (config_.forwarded) {
      const std::uint64_t bits = random_.next();
      char line[64];
      std::snprintf(line, sizeof line, "X-Forwarded-For: 10.%u.%u.%u\r\n",
                    static_cast<unsigned>(bits & 0xff), static_cast<unsigned>((bits >> 8) & 0xff),
                    static_cast<unsigned>(1 + (bits >> 16) % 254));
      one.out += line;
    }
    one.out += "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
    one.out.append(body, static_cast<std::size_t>(bodyLength));
    one.written = 0;
  }

  void advance(client& one) {
    if (one.fd < 0) {
      return;
    }
    if (one.state == phase::held) {
      // A held connection hears only its end.
      ++tally_.closedHeld;
      closeClient(one);
      return;
    }
    one.lastProgress = steadyClock::now();
    if (one.state == phase::connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == EINPROGRESS || error == EALREADY) {
        return;
      }
      if (error != 0) {
        ++tally_.failures;
        restart(one);
        return;
      }
      if (config_.tls) {
        one.ssl = SSL_new(ctx_);
        SSL_set_fd(one.ssl, one.fd);
        SSL_set_connect_state(one.ssl);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(one.ssl), "127.0.0.1");
        if (latest_ != nullptr) {
          SSL_set_session(one.ssl, latest_);
        }
        one.state = phase::handshaking;
      } else {
        one.state = phase::writing;
      }
    }
    if (one.state == phase::handshaking) {
      const int done = SSL_do_handshake(one.ssl);
      if (done != 1) {
        const int why = SSL_get_error(one.ssl, done);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
          return;
        }
        ERR_clear_error();
        ++tally_.failures;
        restart(one);
        return;
      }
      ++tally_.handshakes;
      if (SSL_session_reused(one.ssl) != 0) {
        ++tally_.resumed;
      }
      one.state = phase::writing;
    }
    if (one.state == phase::writing) {
      while (one.written < one.out.size()) {
        const auto sent = sendSome(one, one.out.data() + one.written, one.out.size() - one.written);
        if (sent == 0) {
          return;  // later
        }
        if (sent < 0) {
          ++tally_.failures;
          restart(one);
          return;
        }
        one.written += static_cast<std::size_t>(sent);
      }
      one.state = phase::reading;
    }
    if (one.state == phase::reading) {
      readAnswer(one);
    }
  }

  // Bytes sent, 0 to wait for the socket, -1 when the connection broke.
  long sendSome(client& one, const char* data, std::size_t size) {
    if (one.ssl != nullptr) {
      const int sent = SSL_write(one.ssl, data, static_cast<int>(size));
      if (sent > 0) {
        return sent;
      }
      const int why = SSL_get_error(one.ssl, sent);
      ERR_clear_error();
      return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    const auto sent = ::send(one.fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      return sent;
    }
    return errno == EAGAIN ? 0 : -1;
  }

  // Bytes read, 0 to wait for the socket, -1 at the end or a break.
  long receiveSome(client& one, char* data, std::size_t size) {
    if (one.ssl != nullptr) {
      const int got = SSL_read(one.ssl, data, static_cast<int>(size));
      if (got > 0) {
        return got;
      }
      const int why = SSL_get_error(one.ssl, got);
      ERR_clear_error();
      return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    const auto got = ::recv(one.fd, data, size, 0);
    if (got > 0) {
      return got;
    }
    return got < 0 && errno == EAGAIN ? 0 : -1;
  }

  void readAnswer(client& one) {
    char buffer[4096];
    for (;;) {
      const auto got = receiveSome(one, buffer, sizeof buffer);
      if (got == 0) {
        return;
      }
      if (got < 0) {
        ++tally_.failures;
        restart(one);
        return;
      }
      one.in.append(buffer, static_cast<std::size_t>(got));
      if (one.in.size() > 65536) {
        ++tally_.failures;
        restart(one);
        return;
      }
      const auto headerEnd = one.in.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        continue;
      }
      const std::string_view head(one.in.data(), headerEnd);
      int status = 0;
      if (head.size() < 12 || head.substr(0, 5) != "HTTP/" ||
          std::sscanf(one.in.c_str() + 9, "%3d", &status) != 1) {
        ++tally_.failures;
        restart(one);
        return;
      }
      std::size_t bodyLength = 0;
      bool closes = false;
      for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        const auto next = head.find("\r\n", at + 2);
        std::string line(
            head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2));
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (line.starts_with("content-length:")) {
          bodyLength = std::strtoul(line.c_str() + 15, nullptr, 10);
        } else if (line.starts_with("connection:") && line.find("close") != std::string::npos) {
          closes = true;
        }
        at = next;
      }
      if (one.in.size() < headerEnd + 4 + bodyLength) {
        continue;
      }
      finish(one, status, closes);
      return;
    }
  }

  void finish(client& one, int status, bool closes) {
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(steadyClock::now() - one.started);
    ++tally_.byStatus[status];
    tally_.latenciesUs.push_back(
        static_cast<std::uint32_t>(std::min<std::int64_t>(took.count(), UINT32_MAX)));
    --active_;
    if (!config_.keepAlive || closes) {
      closeClient(one);
      begin(one);
      return;
    }
    if (config_.hold) {
      one.state = phase::held;
      return;
    }
    if (!claim()) {
      closeClient(one);
      return;
    }
    ++active_;
    one.started = steadyClock::now();
    one.in.clear();
    composeRequest(one);
    one.state = phase::writing;
    advance(one);
  }

  void countHeld() {
    for (const auto& one : clients_) {
      if (one.fd >= 0 && one.state == phase::held) {
        ++tally_.held;
      }
    }
  }

  // A broken connection: its report is not counted, a new one takes its place.
  void restart(client& one) {
    closeClient(one);
    --active_;
    retry_.push_back(indexOf(one));
  }

  void failAndStop(client& one) {
    ++tally_.failures;
    closeClient(one);
    --active_;
  }

  void closeClient(client& one) {
    if (one.ssl != nullptr) {
      // The close_notify the agent's TLS library sends, without waiting for
      // the server's.
      SSL_shutdown(one.ssl);
      SSL_free(one.ssl);
      ERR_clear_error();
      one.ssl = nullptr;
    }
    if (one.fd >= 0) {
      ::close(one.fd);
      one.fd = -1;
    }
  }

  const options& config_;
  std::atomic<std::uint64_t>& claimed_;
  const steadyClock::time_point deadline_;
  std::vector<client> clients_;
  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* latest_ = nullptr;
  int loop_ = -1;
  std::size_t active_ = 0;
  std::vector<std::size_t> retry_;
  randomBits random_;
  tally tally_;
};

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::uint32_t percentile(std::vector<std::uint32_t>& sorted, double share) {
  if (sorted.empty()) {
    return 0;
  }
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  const options config = parseOptions(argc, argv);
  // A server that closes first must not end this process on a write.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  std::atomic<std::uint64_t> claimed{0};
  const auto start = steadyClock::now();
  const auto deadline = start + std::chrono::duration_cast<steadyClock::duration>(
                                    std::chrono::duration<double>(config.durationSeconds));
  std::vector<std::unique_ptr<worker>> workers;
  for (std::size_t index = 0; index < config.threads; ++index) {
    const std::size_t share =
        config.concurrency / config.threads + (index < config.concurrency % config.threads ? 1 : 0);
    workers.push_back(std::make_unique<worker>(config, share, claimed, deadline));
    if (!workers.back()->prepare()) {
      return 1;
    }
  }
  std::vector<std::thread> threads;
  for (auto& one : workers) {
    threads.emplace_back([&one] { one->run(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(steadyClock::now() - start).count();
  tally total;
  for (auto& one : workers) {
    auto& part = one->counted();
    for (const auto& [status, number] : part.byStatus) {
      total.byStatus[status] += number;
    }
    total.failures += part.failures;
    total.timeouts += part.timeouts;
    total.held += part.held;
    total.closedHeld += part.closedHeld;
    total.handshakes += part.handshakes;
    total.resumed += part.resumed;
    total.latenciesUs.insert(total.latenciesUs.end(), part.latenciesUs.begin(),
                             part.latenciesUs.end());
  }
  std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
  const std::uint64_t completed = total.latenciesUs.size();
  std::string statuses;
  bool only204 = true;
  for (const auto& [status, number] : total.byStatus) {
    statuses += " status_" + std::to_string(status) + "=" + std::to_string(number);
    only204 = only204 && status == 204;
  }
  std::printf("completed=%" PRIu64
              " seconds=%.3f rate=%.0f p50_us=%u p99_us=%u max_us=%u%s failures=%" PRIu64
              " timeouts=%" PRIu64 " handshakes=%" PRIu64 " resumed=%" PRIu64
              " resumed_share=%.3f held=%" PRIu64 " closed_held=%" PRIu64 " ok=%d\n",
              completed, seconds, static_cast<double>(completed) / seconds,
              percentile(total.latenciesUs, 0.50), percentile(total.latenciesUs, 0.99),
              total.latenciesUs.empty() ? 0 : total.latenciesUs.back(), statuses.c_str(),
              total.failures, total.timeouts, total.handshakes, total.resumed,
              total.handshakes == 0
                  ? 0.0
                  : static_cast<double>(total.resumed) / static_cast<double>(total.handshakes),
              total.held, total.closedHeld,
              only204 && total.failures == 0 && total.timeouts == 0 && completed > 0 ? 1 : 0);
  return 0;
}
