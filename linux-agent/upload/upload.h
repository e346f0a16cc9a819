#pragma once

// The HTTP client of the report attempts: a POST of a JSON body with an
// overall deadline, redirects checked hop by hop, and a cancellation handle
// that any thread may fire.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tormel::upload {

namespace curl {
struct library;
}

// The deadline of one attempt and the means to cancel it early. The attempt
// registers a wake-up while its transfer runs; firing sets a flag and wakes
// the transfer, so a waiting upload ends at once. Firing twice, or after the
// attempt has ended, does nothing more. Never takes the agent's lock.
class cancellation {
 public:
  using clock = std::chrono::steady_clock;

  explicit cancellation(clock::time_point deadline) : deadline_(deadline) {}
  cancellation(const cancellation&) = delete;
  cancellation& operator=(const cancellation&) = delete;

  void fire();
  void operator()() { fire(); }

  bool fired() const { return fired_.load(std::memory_order_acquire); }
  clock::time_point deadline() const { return deadline_; }

  // Used by the transfer: wake is called by fire() until detach() returns.
  void attach(std::function<void()> wake);
  void detach();

 private:
  const clock::time_point deadline_;
  std::atomic<bool> fired_{false};
  std::mutex wakeMutex_;  // guards wake_ against a concurrent detach
  std::function<void()> wake_;
};

// How long one attempt may take in all: connection, TLS, redirects, sending,
// waiting and reading the answer.
inline constexpr std::chrono::seconds kAttemptLimit{8};

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kAnswerReadLimit = 1024;

inline constexpr const char* kUserAgent = "RAMTormel-Linux/1.0 (+Pellu Software; opt-in)";

// A URL as the client reads it, as far as the redirect rule needs it.
struct urlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Whether a redirect from the hop at `from` to `target` may be followed, for
// an attempt that began at `endpoint`, with the reason as the error when it
// may not: only http and https; never from https to plain http; plain http
// only to a loopback host; a loopback host only when the endpoint is on one.
// This judges the names as written; the client also judges every address a
// later hop of an endpoint off this machine connects to, and refuses a
// loopback one with the same text.
Status checkRedirect(const urlParts& endpoint, const urlParts& from, const urlParts& target);

// Certificates an attempt trusts beside the roots, as PEM text ("" for
// none), or why the ones the user gave cannot be used. The text is the
// caller's, and only read during the attempt.
using extraRoots = Result<std::string_view>;
inline extraRoots noExtraRoots() {
  return std::string_view();
}

// A report client that outlives its attempts. It keeps the trusted roots
// it has read and the TLS sessions of the hosts it has spoken to, so a later
// attempt to the same host resumes its session instead of making a full
// handshake; a session is offered only to the scheme, host and port it came
// from. It keeps no connection open between attempts. Everything else is
// decided per attempt: the proxy, the redirect policy, the deadline and the
// cancellation. Attempts are meant to come one at a time; one that finds
// the client busy does not wait but runs on a transfer of its own, which
// still shares the sessions.
//
// Before each attempt the client looks at the file of trusted roots
// (SSL_CERT_FILE, else curl's own bundle) and at SSL_CERT_DIR: when either
// is no longer the one it read (device, inode, size, modification time),
// it reads the roots again and forgets every TLS session. The same happens
// when the attempt brings other extra certificates than the one before.
//
// pinnedNames, "HOST:PORT:ADDRESS" each, lead those names to those
// addresses without a look-up, so that a test can give a name that is not
// on the loopback list to a server on 127.0.0.1.
class uploadClient {
 public:
  explicit uploadClient(const curl::library& lib, const std::vector<std::string>& pinnedNames = {});
  ~uploadClient();
  uploadClient(const uploadClient&) = delete;
  uploadClient& operator=(const uploadClient&) = delete;

  // Posts body as application/json to url and returns the status of the
  // last answer. A transport failure is `Post "URL": cause`, URL being the
  // request that failed; an endpoint that is no URL is `parse "URL": cause`.
  // The server's certificate, and an HTTPS proxy's, may also come from the
  // extra roots; when they are an error, that is the attempt's cause and
  // nothing is sent.
  Result<int> post(const std::string& url, const std::string& body, cancellation& cancel,
                   const extraRoots& extra = noExtraRoots());

 private:
  struct handles;
  std::unique_ptr<handles> handles_;
};

// One attempt through the process's client, which is made on the first
// attempt (opening libcurl then) and kept until the process ends. Extra
// roots that are an error fail it before libcurl is needed.
Result<int> postReport(const std::string& url, const std::string& body, cancellation& cancel,
                       const extraRoots& extra = noExtraRoots());

// One attempt through a client of its own, made with the given library, or
// with the reason it could not be loaded, which then becomes the attempt's
// failure.
Result<int> postReportThrough(const std::string& url, const std::string& body, cancellation& cancel,
                              const Result<curl::library>& lib);

}  // namespace tormel::upload
