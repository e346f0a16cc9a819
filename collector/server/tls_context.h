#pragma once

// The server side of TLS as OpenSSL sees it: one SSL_CTX per certificate
// pair read, all of them sharing one ring of session-ticket keys, so that
// a session made before a certificate reload still resumes after it.

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "server/server.h"

namespace tormel::collector {

struct sslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using sslContextPtr = std::unique_ptr<SSL_CTX, sslContextFree>;

// The keys that seal session tickets. A new key takes over every period; a
// ticket sealed with the one before is still opened (and replaced with one
// under the new key), a ticket older than that is not, so no key lives
// longer than two periods. The keys are made from the system's random
// source and never leave memory.
class ticketKeys {
 public:
  using clockFunction = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::hours kDefaultPeriod{12};

  explicit ticketKeys(std::chrono::seconds period = kDefaultPeriod,
                      clockFunction clock = std::chrono::steady_clock::now);
  ~ticketKeys();
  ticketKeys(const ticketKeys&) = delete;
  ticketKeys& operator=(const ticketKeys&) = delete;

  struct key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipherKey{};  // AES-256-CBC
    std::array<unsigned char, 32> macKey{};     // HMAC-SHA256
    std::chrono::steady_clock::time_point made;
  };

  // The key to seal a new ticket with; none when no random bytes could be
  // had (then no ticket is issued).
  std::optional<key> sealing();

  // The key that opened a ticket by its name, and whether the ticket should
  // be replaced (it was sealed with the previous key); none when the name is
  // unknown or its key has expired.
  struct opening {
    key found;
    bool renew = false;
  };
  std::optional<opening> open(const unsigned char* name);

 private:
  // Makes a new key current when the current one is a period old; mu_ held.
  bool rotateIfDue();

  std::chrono::seconds period_;
  clockFunction clock_;
  std::mutex mu_;
  std::optional<key> current_;
  std::optional<key> previous_;
};

// A server context for TLS 1.2 and 1.3 with the pair of PEM files: ALPN
// http/1.1, tickets under keys (the context holds a share of them), no
// server-side session cache. Each file is read whole, up to 1 MiB, and the
// key must match the certificate.
Result<sslContextPtr> makeServerContext(const tlsFiles& files,
                                        const std::shared_ptr<ticketKeys>& keys);

// A server-side SSL of the context on the connected socket fd, which must
// be non-blocking and stays the caller's to close. It reads with recv and
// writes with send(MSG_NOSIGNAL), so a peer gone never raises SIGPIPE.
// Null when out of memory.
SSL* newServerSsl(SSL_CTX* context, int fd);

}  // namespace tormel::collector
