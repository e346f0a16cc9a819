#pragma once

// The agent's HTTP/1.1 server on its loopback listener. The event loop,
// every socket, the report timer and the signal watch live behind this
// interface so that only one translation unit pulls in the network library.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "base/http_limits.h"
#include "base/result.h"
#include "httpserver/http_types.h"

namespace tormel::httpserver {

struct serverOptions {
  // Called once for each request on the I/O thread, as soon as its header
  // has arrived and before any other option below looks at it: the place
  // to read the header once into httpRequest::parsed.
  std::function<void(httpRequest&)> parse;
  // From the first byte of a request (from accept for a connection's first
  // request) until its header has arrived.
  std::chrono::milliseconds headerTimeout = httplimits::kHeaderTime;
  // The same start until the whole request, body included, has arrived.
  std::chrono::milliseconds requestTimeout = httplimits::kRequestTime;
  // For writing one answer.
  std::chrono::milliseconds writeTimeout = httplimits::kWriteTime;
  // For the first byte of the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout = httplimits::kIdleTime;
  // How much of a request's body the handler gets, chosen from its header;
  // none when unset. The rest is read and dropped up to the drain limit.
  // A body past what is kept (or, kept or not, past the drain limit) closes
  // the connection after the answer.
  std::function<std::size_t(const httpRequest&)> bodyLimit;
  // Called first, on the I/O thread, for each whole request: gives its answer
  // when that needs no blocking work; otherwise gives none and the request
  // waits for a worker, which calls the handler.
  std::function<std::optional<httpResponse>(const httpRequest&)> immediate;
  // The most threads that run the handler, and the most requests that wait
  // for one; a request past that is answered 503.
  std::size_t workerThreads = 4;
  std::size_t queueLimit = 1024;
  // Applied first to the answers the server writes itself (malformed
  // requests), so they carry the same fixed headers as the handler's.
  std::function<void(httpResponse&)> errorHeaders;
  // When set, a connection is served only when the socket at its other end
  // belongs to this uid in the kernel's socket table. Any other, and one
  // whose owner cannot be known, is closed at accept, before a byte of it
  // is read: a loopback port answers every account of the machine. Where
  // sock_diag netlink cannot tell, the connection waits unread, its header
  // time-out running, for a reading of /proc/net/tcp that one thread makes
  // for every connection waiting (owner_wait.h).
  std::optional<uid_t> onlyAccount;
  // Where the server reports what the agent's log should hold (the socket
  // table read another way, or not at all); each is told once. The log
  // line of base/log_time.h when unset.
  std::function<void(const std::string&)> log;
  // The most connections at once. At the cap, the oldest connection that
  // has not yet sent a trusted request is closed to make room; when every
  // one has, the new connection is closed instead.
  std::size_t connectionLimit = httplimits::kConnectionLimit;
  // Whether a request makes its connection trusted for good; a connection
  // whose requests never were is the first to go at the cap.
  std::function<bool(const httpRequest&)> trusted;
  // The bytes of all unfinished request headers together; past it, the
  // oldest connection with an unfinished header is closed.
  std::size_t headerBudget = httplimits::kHeaderBudget;
};

class localServer {
 public:
  using handlerFunction = std::function<httpResponse(const httpRequest&)>;

  // Serves on a duplicate of listenerFd, which must be listening; the caller
  // keeps and eventually closes its own descriptor. handler runs on worker
  // threads, never on the I/O thread, so a handler that blocks stalls only
  // its own connection and the requests queued behind it.
  static Result<std::shared_ptr<localServer>> create(int listenerFd, handlerFunction handler,
                                                     serverOptions options);

  // Delivers the first of these signals that arrives to onSignal, on the
  // I/O thread; later ones wait undelivered (a queue of one).
  Status watchSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal);

  // Calls tick on the I/O thread at start + k * period for k = 1, 2, ...,
  // with the time it was due. Measured on the steady clock, so the ticks
  // never drift.
  void startTicks(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::duration period,
                  std::function<void(std::chrono::steady_clock::time_point)> tick);

  // stopSignals and stopTicks are called on the I/O thread (from onSignal or
  // tick) or while no thread runs the loop.
  void stopSignals();
  void stopTicks();

  // Runs the loop on the calling thread until the listener has been closed by
  // shutdown (none) or accepting has failed for good (that failure).
  Status serve();

  // Closes the listener at once and idle connections too; a connection in the
  // middle of a request may finish its answer until the deadline, then it is
  // closed. May be called from any thread.
  void shutdown(std::chrono::milliseconds deadline);

  // Goes on running the loop after serve has returned, until every
  // connection and timer has ended. For tests, which outlive the loop.
  void drain();

  // Runs work on a worker thread, queued behind the requests waiting for
  // one, even past the queue's limit; when no thread can be made for now,
  // it waits for the next one that can. May be called from any thread.
  void runOnWorker(std::function<void()> work);

  // The port the listener is bound to.
  unsigned short port() const;

  struct impl;
  explicit localServer(std::shared_ptr<impl> state);

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace tormel::httpserver
