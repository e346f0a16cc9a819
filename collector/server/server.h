#pragma once

// The collector's HTTP/1.1 front: plain, or TLS (1.2 and 1.3, ALPN
// http/1.1, session tickets) over OpenSSL. It frames requests, holds every
// peer to the shared limits of base/http_limits.h and to a 4 KiB body,
// routes POST /api/ram/report and GET requests to one handler, and writes
// the answer the handler completes, from any thread and as late as it
// likes. The network library stays behind this interface, in server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_limits.h"
#include "base/result.h"

namespace tormel::collector {

// What the handler learns of one request. The peer's address is for the
// limits alone, in memory; nothing here is kept past the request.
struct requestInfo {
  std::string peerAddress;  // "192.0.2.1" or "2001:db8::1", no port
  // Every X-Forwarded-For field, joined with ", " in arrival order; unset
  // without one. Believed only where the peer is a trusted proxy.
  std::optional<std::string> forwardedFor;
  std::string target;  // as sent: path and query, still encoded
  std::string method;  // "POST" or "GET" (a HEAD comes as "GET")
  std::string body;    // at most 4 KiB
  // The Authorization field, for the read side's token; unset without one.
  std::optional<std::string> authorization;
};

using answerHeaders = std::vector<std::pair<std::string, std::string>>;

struct answer {
  int status = 204;
  // Passed through (Retry-After, Content-Type, ...), except the fields the
  // server writes itself: Content-Length, Transfer-Encoding, Connection,
  // Date and Server. A field with a control character in it is dropped.
  answerHeaders headers;
  std::string body;
};

// Called at most once, from any thread, at any time; the connection waits
// for it without holding a thread. A second call is ignored, and so is a
// call after the connection has gone.
using completion = std::function<void(answer)>;
using requestHandler = std::function<void(requestInfo, completion)>;

struct tlsFiles {
  std::string certificateFile;  // PEM: the certificate, then its chain
  std::string keyFile;          // PEM
};

struct serverOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;             // 0: the system picks one
  // Plain HTTP without them, for a TLS proxy in front.
  std::optional<tlsFiles> tls;
  // I/O threads, each with its own event loop and its own listening socket
  // on the one port (SO_REUSEPORT), so the kernel spreads connections over
  // them and no lock lies on a request's way. 0: one per core.
  std::size_t threads = 0;
  std::chrono::milliseconds handshakeTimeout = httplimits::kHeaderTime;
  std::chrono::milliseconds headerTimeout = httplimits::kHeaderTime;
  std::chrono::milliseconds requestTimeout = httplimits::kRequestTime;
  std::chrono::milliseconds writeTimeout = httplimits::kWriteTime;
  std::chrono::milliseconds idleTimeout = httplimits::kIdleTime;
  // How long a request waits for its completion before it is answered 503
  // (the agent itself gives up after 8 s).
  std::chrono::milliseconds answerTimeout{10000};
  // At the cap a new connection is closed at once.
  std::size_t connectionLimit = httplimits::kConnectionLimit;
  // Past it, the connection whose header bytes would go over is closed.
  std::size_t headerBudget = httplimits::kHeaderBudget;
};

// For the collector's metrics; each counts since the start.
struct serverCounters {
  std::uint64_t connections = 0;         // accepted and served
  std::uint64_t refusedConnections = 0;  // closed at the cap
  std::uint64_t handshakes = 0;          // TLS handshakes completed
  std::uint64_t resumedHandshakes = 0;   // of those, resumed sessions
  std::uint64_t failedHandshakes = 0;    // refused, broken or timed out
  std::uint64_t requests = 0;            // answered, whoever answered
  std::uint64_t certificateReloads = 0;  // that took effect
};

class reportServer {
 public:
  // Binds, reads the certificate and key when TLS is asked for, and starts
  // the I/O threads; the handler runs on them and must not block.
  static Result<std::unique_ptr<reportServer>> start(serverOptions options, requestHandler handler);

  // Stops accepting, closes every connection and joins the threads;
  // completions called later are ignored.
  ~reportServer();
  reportServer(const reportServer&) = delete;
  reportServer& operator=(const reportServer&) = delete;

  // Reads the certificate and key again; new connections get the new pair,
  // open ones keep theirs, and sessions made before still resume. A pair
  // that cannot be read or does not match leaves the one in force and
  // gives the reason. An error without TLS. Any thread.
  Status reloadCertificates();

  std::uint16_t port() const;
  serverCounters counters() const;

  struct impl;
  explicit reportServer(std::unique_ptr<impl> state);

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace tormel::collector
