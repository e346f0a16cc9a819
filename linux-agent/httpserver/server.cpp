#include "httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Asio's scheduler trips -Wnull-dereference once inlined here; the
// pointers it dereferences are set whenever those paths run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include "base/log_time.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "httpserver/owner_wait.h"
#include "httpserver/request_reader.h"
#include "httpserver/response_head.h"
#include "sockettable/socket_table.h"

namespace tormel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using errorCode = boost::system::error_code;

namespace {

// After a closing answer the peer gets this long of silence to finish
// sending, so the kernel does not reset the connection over unread bytes
// before the answer has been read; a peer still sending a large body on a
// busy machine keeps the wait going, up to the limit.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kLingerLimit = std::chrono::seconds(5);
// An idle worker thread waits this long for more work before it ends.
constexpr auto kWorkerKeepAlive = std::chrono::seconds(10);
// Connections taken from the queue before the loop turns to the others:
// a flood that refills the queue as fast as it is emptied must not keep
// the connections already taken from being read.
constexpr int kAcceptBatch = 16;
// The most connections that wait for a reading of the text table, and the
// descriptors kept free beside them for the connections being served.
constexpr std::size_t kMostWaitingForOwner = 16384;
// How long a connection whose owner was told only after its header time-out
// has left to hand over a request that is there already.
constexpr auto kAfterLateVerdict = std::chrono::milliseconds(500);
constexpr std::size_t kDescriptorsBesideWaiting = 512;

// Runs tasks on at most `threads` threads, started when work waits and no
// thread is free; the tasks no thread can take yet wait in a queue of at
// most `queueLimit`. Handlers that block (on the agent's mutex, on
// systemctl) thus hold threads, never add them.
class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  workerPool(std::size_t threads, std::size_t queueLimit)
      : mostThreads_(std::max<std::size_t>(threads, 1)), queueLimit_(queueLimit) {}

  enum class admission { bounded, always };

  // False when the task could be neither queued nor given a thread. Work
  // admitted always is queued past the limit; it still waits for a thread
  // when none can be made.
  bool submit(std::function<void()> task, admission how = admission::bounded) {
    std::lock_guard lock(mu_);
    if (how == admission::bounded && tasks_.size() >= queueLimit_) {
      return false;
    }
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      wake_.notify_one();
      return true;
    }
    if (threads_ >= mostThreads_) {
      return true;
    }
    try {
      // Detached on purpose: the thread owns a reference to the pool and
      // the task owns what it works on, so nothing it uses can go away
      // under it.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads for now (a process limit, say): the threads there
      // are take the task in turn; with none, nobody would.
      if (threads_ == 0 && how == admission::bounded) {
        tasks_.pop_back();
        return false;
      }
    }
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
      }
      ++idle_;
      bool more = wake_.wait_for(lock, kWorkerKeepAlive, [this] { return !tasks_.empty(); });
      --idle_;
      if (!more) {
        --threads_;
        return;
      }
    }
  }

  const std::size_t mostThreads_;
  const std::size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

class connection;

}  // namespace

struct localServer::impl : std::enable_shared_from_this<localServer::impl> {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  handlerFunction handler;
  serverOptions options;
  std::shared_ptr<workerPool> workers;
  // Oldest first: the order in which connections give way to new ones.
  std::list<std::shared_ptr<connection>> live;
  // The bytes that the connections' unfinished request headers hold.
  std::size_t headerBytes = 0;
  bool shuttingDown = false;
  bool acceptEnded = false;
  Status acceptOutcome;
  std::chrono::milliseconds retryDelay{0};
  asio::steady_timer retryTimer{ioc};
  asio::steady_timer shutdownTimer{ioc};

  std::optional<asio::signal_set> signals;

  asio::steady_timer tickTimer{ioc};
  bool ticking = false;
  steadyClock::time_point tickStart;
  steadyClock::duration tickPeriod{};
  std::int64_t tickCount = 0;
  std::function<void(steadyClock::time_point)> tick;

  // Made at the first connection whose owner netlink cannot tell; declared
  // last, so that its reading thread ends before anything it posts to.
  std::unique_ptr<ownerWait> waitingForOwner;
  // What the agent's log has been told about the gate, each once.
  std::string netlinkFailure;
  bool textFallbackLogged = false;
  bool unreadableLogged = false;

  void accept();
  void acceptReady();
  void endAccepting(Status outcome);
  void beginShutdown(std::chrono::milliseconds deadline);
  void forget(std::list<std::shared_ptr<connection>>::iterator gone);
  enum class admission { now, refused, later };
  admission admit(uniqueFd& fd, steadyClock::time_point acceptedAt);
  void judged(std::vector<ownerWait::verdict> verdicts);
  void serveAccepted(uniqueFd fd, steadyClock::time_point acceptedAt);
  void log(const std::string& text) const;
  bool makeRoom();
  void holdHeaderBytes(std::size_t bytes);
  void armTick();

  // An answer the server makes itself, with the fixed headers first.
  httpResponse fixedAnswer(int status, std::string text) const {
    httpResponse answer;
    if (options.errorHeaders) {
      options.errorHeaders(answer);
    }
    answer.status = status;
    answer.set("Content-Type", "text/plain; charset=utf-8");
    answer.body = std::move(text);
    answer.closeConnection = true;
    return answer;
  }
};

namespace {

// One accepted socket: reads requests under the time-outs, answers each at
// once when the immediate handler can, else hands it to a worker and writes
// the answer it posts back. Everything here runs on the I/O thread except
// the worker's handler call. A failure of any kind ends this connection
// alone.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(std::shared_ptr<localServer::impl> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), timer_(server_->ioc) {}

  // The header time-out runs from acceptedAt, the moment of the accept.
  void start(std::list<std::shared_ptr<connection>>::iterator self,
             steadyClock::time_point acceptedAt) {
    self_ = self;
    // Lets write() try a send without waiting: a full socket says so
    // instead of blocking the loop.
    errorCode ec;
    socket_.non_blocking(true, ec);
    nonBlocking_ = !ec;
    acceptedAt_ = acceptedAt;
    waitForRequest(acceptedAt_ + server_->options.headerTimeout);
  }

  // Shutdown closes connections that are between requests.
  void closeIfIdle() {
    if (phase_ == phase::waiting) {
      close();
    }
  }

  void close() {
    if (closed_) {
      return;
    }
    auto self = shared_from_this();
    closed_ = true;
    releaseHeaderBytes();
    disarm();
    timer_.cancel();
    errorCode ignored;
    socket_.close(ignored);
    server_->forget(self_);
  }

  bool closed() const { return closed_; }
  bool trusted() const { return trusted_; }
  bool headerUnfinished() const { return held_ > 0; }

 private:
  enum class phase { waiting, reading, handling, writing, closing };

  const serverOptions& options() const { return server_->options; }

  // Runs one step of the connection; whatever it throws (an allocation
  // that fails, say) ends this connection and nothing else.
  template <class Step>
  void guarded(Step step) {
    try {
      step();
    } catch (const std::exception&) {
      close();
    }
  }

  // Closes the socket when the deadline passes. One wait at most is under
  // way: a later deadline only moves the mark, and a wait that ends before
  // the mark waits again for what is left, so the common steps of a
  // request (a later deadline, no deadline while the handler runs) touch
  // no timer. Only a deadline earlier than the wait's end restarts it.
  void arm(steadyClock::time_point deadline) {
    deadline_ = deadline;
    if (!waiting_ || deadline < timer_.expiry()) {
      waitForDeadline();
    }
  }

  void disarm() { deadline_ = steadyClock::time_point::max(); }

  void waitForDeadline() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](errorCode ec) {
      // Cancelled: the connection closed, or a newer wait took this one's place.
      if (ec || self->closed_) {
        return;
      }
      if (self->deadline_ == steadyClock::time_point::max()) {
        self->waiting_ = false;
      } else if (steadyClock::now() >= self->deadline_) {
        self->close();
      } else {
        self->waitForDeadline();
      }
    });
  }

  // Waits for the first byte of the next request (the first request's
  // header deadline already runs from accept).
  void waitForRequest(steadyClock::time_point deadline) {
    phase_ = phase::waiting;
    if (server_->shuttingDown) {
      close();
      return;
    }
    if (buffer_.size() > 0) {
      beginRequest();
      return;
    }
    arm(deadline);
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](errorCode ec, std::size_t n) {
                              if (ec || self->closed_) {
                                self->close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->guarded([&] { self->beginRequest(); });
                            });
  }

  void beginRequest() {
    auto start = firstRequest_ ? acceptedAt_ : steadyClock::now();
    firstRequest_ = false;
    requestDeadline_ = start + options().requestTimeout;
    phase_ = phase::reading;
    reader_.emplace();
    headerUsed_ = 0;
    arm(start + options().headerTimeout);
    holdHeaderBytes(buffer_.size());
    if (!closed_) {
      readHeader();
    }
  }

  // The header is read piece by piece rather than by the library's
  // composed read, so that every piece counts against the budget that all
  // unfinished headers share as it arrives.
  void readHeader() {
    if (buffer_.size() > 0 && parseHeader()) {
      return;
    }
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      failRead(http::error::buffer_overflow);
      return;
    }
    const std::size_t size = std::min<std::size_t>(
        std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()), room);
    socket_.async_read_some(buffer_.prepare(size),
                            [self = shared_from_this()](errorCode ec, std::size_t n) {
                              if (self->closed_) {
                                return;
                              }
                              if (ec) {
                                // The peer went away or reset: nothing to answer.
                                self->close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->guarded([&] {
                                self->holdHeaderBytes(n);
                                if (!self->closed_) {
                                  self->readHeader();
                                }
                              });
                            });
  }

  // True once the header is whole, or has failed; both are handled here.
  bool parseHeader() {
    errorCode ec;
    const std::size_t used = reader_->put(buffer_.data(), ec);
    headerUsed_ += used;
    buffer_.consume(used);
    if (ec == http::error::need_more || (!ec && !reader_->is_header_done())) {
      return false;
    }
    releaseHeaderBytes();
    if (!ec && !requestReader::headerFits(headerUsed_)) {
      ec = http::error::header_limit;
    }
    onHeader(ec);
    return true;
  }

  void holdHeaderBytes(std::size_t bytes) {
    held_ += bytes;
    server_->holdHeaderBytes(bytes);
  }

  void releaseHeaderBytes() {
    server_->headerBytes -= held_;
    held_ = 0;
  }

  void onHeader(errorCode ec) {
    if (closed_) {
      return;
    }
    if (ec) {
      failRead(ec);
      return;
    }
    version_ = reader_->version();
    keepAlive_ = reader_->keep_alive();
    if (options().parse) {
      options().parse(reader_->request());
    }
    if (!trusted_ && options().trusted) {
      trusted_ = options().trusted(reader_->request());
    }
    if (reader_->is_done()) {
      handle();
      return;
    }
    // The handler sees at most the bytes its route keeps, and learns
    // whether more came; the rest is read off the wire and dropped up to
    // the drain limit, so that the connection can serve the next request.
    const httpRequest& request = reader_->request();
    std::size_t keep = options().bodyLimit ? options().bodyLimit(request) : 0;
    if (!reader_->planBody(keep)) {
      handle();
      return;
    }
    arm(requestDeadline_);
    if (version_ >= 11 && reader_->expectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](errorCode wrote, std::size_t) {
                          if (wrote || self->closed_) {
                            self->close();
                            return;
                          }
                          self->guarded([&] { self->readBody(); });
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *reader_,
                     [self = shared_from_this()](errorCode ec, std::size_t) {
                       if (self->closed_) {
                         return;
                       }
                       if (ec && ec != http::error::body_limit) {
                         self->guarded([&] { self->failRead(ec); });
                         return;
                       }
                       self->reader_->finishBody();
                       self->guarded([&] { self->handle(); });
                     });
  }

  // Malformed requests get the protocol's own answer; a time-out, a reset
  // or the peer going away ends the connection silently.
  void failRead(errorCode ec) {
    // A header past the limit fills the read buffer, whose size is the
    // limit, or reaches the parser's limit first.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      protocolError(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      protocolError(400, "400 Bad Request");
      return;
    }
    close();
  }

  void protocolError(int status, std::string text) {
    headRequest_ = false;
    keepAlive_ = false;
    version_ = 11;
    write(server_->fixedAnswer(status, std::move(text)));
  }

  void handle() {
    phase_ = phase::handling;
    disarm();
    request_ = std::move(reader_->request());
    reader_.reset();
    headRequest_ = request_.method == "HEAD";
    if (options().immediate) {
      std::optional<httpResponse> answer;
      try {
        answer = options().immediate(request_);
      } catch (const std::exception&) {
        answer = server_->fixedAnswer(500, "500 Internal Server Error");
      }
      if (answer) {
        write(std::move(*answer));
        return;
      }
    }
    // The handler may block; it runs on a worker and posts its answer back.
    bool queued = server_->workers->submit([self = shared_from_this()]() mutable {
      httpResponse answer;
      try {
        answer = self->server_->handler(self->request_);
      } catch (const std::exception&) {
        answer = self->server_->fixedAnswer(500, "500 Internal Server Error");
      }
      // Only a weak reference waits in the loop's queue. A connection that
      // closed meanwhile needs no answer, and a strong one, queued after the
      // loop has stopped for good, would keep the connection and the server
      // that owns the queue alive through each other for ever.
      auto& ioc = self->server_->ioc;
      asio::post(ioc,
                 [weak = std::weak_ptr<connection>(self), answer = std::move(answer)]() mutable {
                   if (auto alive = weak.lock()) {
                     alive->guarded([&] { alive->write(std::move(answer)); });
                   }
                 });
    });
    if (!queued) {
      write(server_->fixedAnswer(503, "503 Service Unavailable"));
    }
  }

  void write(httpResponse answer) {
    if (closed_) {
      return;
    }
    // A refused request ends its connection: a peer without the right to
    // ask gets no second try on the descriptor it holds.
    bool keep = keepAlive_ && !answer.closeConnection && !request_.bodyTooLarge &&
                !server_->shuttingDown && answer.status != 403;
    const connectionAfter after = keep ? connectionAfter::kept : connectionAfter::closed;
    // One gathered send for header and body: separate small writes would
    // meet the peer's delayed acknowledgement on a kept-alive connection.
    auto done = [self = shared_from_this(), keep](errorCode ec, std::size_t) {
      self->guarded([&] { self->written(ec, keep); });
    };
    if (auto head = responseHead(answer, after, version_)) {
      head_ = std::move(*head);
      body_ = std::move(answer.body);
      if (headRequest_) {
        // The length of the body a GET would get, but no body.
        body_.clear();
      }
      phase_ = phase::writing;
      arm(steadyClock::now() + options().writeTimeout);
      std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body_)};
      // An answer that the socket takes whole at once is done here: its
      // completion then needs no trip through the loop's queue, which
      // would poll the descriptors once more. Not while further requests
      // wait in the buffer, as each would be answered inside the call
      // for the one before it, as deep as the peer pipelines them.
      if (nonBlocking_ && buffer_.size() == 0) {
        errorCode ec;
        const std::size_t sent = socket_.write_some(out, ec);
        const bool full = ec == asio::error::would_block || ec == asio::error::try_again;
        if (!full && (ec || sent == head_.size() + body_.size())) {
          written(ec, keep);
          return;
        }
        out = {asio::buffer(head_) + sent,
               asio::buffer(body_) + (sent - std::min(sent, head_.size()))};
      }
      asio::async_write(socket_, out, std::move(done));
      return;
    }
    auto& out = reply_.emplace();
    fillReply(out, std::move(answer), after, version_);
    if (headRequest_) {
      out.body().clear();
    }
    phase_ = phase::writing;
    arm(steadyClock::now() + options().writeTimeout);
    http::async_write(socket_, out, std::move(done));
  }

  void written(errorCode ec, bool keep) {
    reply_.reset();
    head_.clear();
    body_.clear();
    request_ = httpRequest{};
    if (ec || closed_) {
      close();
      return;
    }
    if (keep && !server_->shuttingDown) {
      waitForRequest(steadyClock::now() + options().idleTimeout);
      return;
    }
    linger();
  }

  void linger() {
    phase_ = phase::closing;
    errorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingerEnd_ = steadyClock::now() + kLingerLimit;
    arm(steadyClock::now() + kLingerTime);
    drainInput();
  }

  void drainInput() {
    socket_.async_read_some(
        asio::buffer(discard_), [self = shared_from_this()](errorCode ec, std::size_t) {
          if (ec || self->closed_) {
            self->close();
            return;
          }
          self->arm(std::min(steadyClock::now() + kLingerTime, self->lingerEnd_));
          self->drainInput();
        });
  }

  // Most requests fit in one read of this size.
  static constexpr std::size_t kFirstRead = 4096;

  std::shared_ptr<localServer::impl> server_;
  std::list<std::shared_ptr<connection>>::iterator self_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // When the connection is closed unless it has moved on; max when no
  // deadline runs. waiting_: a wait on timer_ is under way.
  steadyClock::time_point deadline_ = steadyClock::time_point::max();
  // The latest end of the wait for a closing peer's last bytes.
  steadyClock::time_point lingerEnd_ = steadyClock::time_point::max();
  bool waiting_ = false;
  // Never larger than the header limit: a header that does not fit is
  // refused, and a body passes through it piece by piece.
  beast::flat_buffer buffer_{kHeaderLimit};
  std::optional<requestReader> reader_;
  // The answer being written: the library's message where responseHead
  // leaves it to the library, else the head and the body as they go out.
  std::optional<beastReply> reply_;
  std::string head_;
  std::string body_;
  httpRequest request_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  bool firstRequest_ = true;
  bool nonBlocking_ = false;
  bool closed_ = false;
  bool trusted_ = false;
  // What this connection's unfinished header holds of the shared budget,
  // and how much of the input the header took.
  std::size_t held_ = 0;
  std::size_t headerUsed_ = 0;
  phase phase_ = phase::waiting;
  steadyClock::time_point acceptedAt_;
  steadyClock::time_point requestDeadline_;
  std::array<char, 4096> discard_{};
};

// Closes a connection the gate did not let in with a reset: a flood of
// them must leave no closing or time-wait rows behind, which would make
// every reading of the text table longer.
void resetAndClose(uniqueFd fd) {
  const linger abort{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

void localServer::impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](errorCode ec) {
    if (self->shuttingDown || ec == asio::error::operation_aborted) {
      self->endAccepting({});
      return;
    }
    if (ec) {
      self->endAccepting(makeError("accept: " + ec.message()));
      return;
    }
    self->acceptReady();
  });
}

void localServer::impl::acceptReady() {
  for (int taken = 0;; ++taken) {
    if (taken == kAcceptBatch) {
      // The queue may still hold more; come back after the handlers that
      // are ready now, without waiting for the next readiness.
      asio::post(ioc, [self = shared_from_this()] {
        if (self->shuttingDown) {
          self->endAccepting({});
          return;
        }
        self->acceptReady();
      });
      return;
    }
    // accept4 so the descriptor is close-on-exec from its first moment:
    // systemctl runs on other threads meanwhile.
    uniqueFd fd(
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      int err = errno;
      if (sys::acceptMayGoOn(err)) {
        continue;
      }
      if (err == EAGAIN) {
        break;
      }
      if (sys::acceptMayWorkLater(err)) {
        retryDelay = retryDelay.count() == 0
                         ? httplimits::kFirstAcceptRetry
                         : std::min(retryDelay * 2, httplimits::kLastAcceptRetry);
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([self = shared_from_this()](errorCode ec) {
          if (ec || self->shuttingDown) {
            self->endAccepting({});
            return;
          }
          self->accept();
        });
        return;
      }
      endAccepting(systemError("accept", "", err));
      return;
    }
    retryDelay = {};
    const auto acceptedAt = steadyClock::now();
    if (admit(fd, acceptedAt) == admission::now) {
      serveAccepted(std::move(fd), acceptedAt);
    }
  }
  accept();
}

void localServer::impl::serveAccepted(uniqueFd fd, steadyClock::time_point acceptedAt) {
  if (!makeRoom()) {
    return;
  }
  (void)sys::setOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  errorCode ec;
  tcp::socket socket(ioc);
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) {
    return;
  }
  // The socket owns the descriptor from here on.
  (void)fd.release();
  auto fresh = std::make_shared<connection>(shared_from_this(), std::move(socket));
  live.push_back(fresh);
  fresh->start(std::prev(live.end()), acceptedAt);
}

void localServer::impl::endAccepting(Status outcome) {
  if (acceptEnded) {
    return;
  }
  acceptEnded = true;
  acceptOutcome = std::move(outcome);
  // serve returns now; what is left (answers under way, the shutdown
  // deadline) runs only if someone goes on running the loop.
  ioc.stop();
}

void localServer::impl::beginShutdown(std::chrono::milliseconds deadline) {
  if (shuttingDown) {
    return;
  }
  shuttingDown = true;
  errorCode ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  auto current = live;
  for (const auto& each : current) {
    each->closeIfIdle();
  }
  if (live.empty()) {
    return;
  }
  shutdownTimer.expires_after(deadline);
  shutdownTimer.async_wait([self = shared_from_this()](errorCode ec) {
    if (ec) {
      return;
    }
    auto remaining = self->live;
    for (const auto& each : remaining) {
      each->close();
    }
  });
}

localServer::impl::admission localServer::impl::admit(uniqueFd& fd,
                                                      steadyClock::time_point acceptedAt) {
  if (!options.onlyAccount) {
    return admission::now;
  }
  auto ends = sockettable::endsOf(fd.get());
  if (!ends) {
    return admission::refused;
  }
  const sockettable::tcpEnds peer{ends->remote, ends->local};
  auto owner = sockettable::ownerOverNetlink(peer);
  if (owner) {
    return ownedBy(*owner, *options.onlyAccount) ? admission::now : admission::refused;
  }
  // Netlink is tried for every connection, as a failure may pass; the
  // text form answers meanwhile.
  if (netlinkFailure.empty()) {
    netlinkFailure = owner.error().text;
  }
  if (!waitingForOwner) {
    waitingForOwner = std::make_unique<ownerWait>(
        waitLimit(kMostWaitingForOwner, options.connectionLimit + kDescriptorsBesideWaiting),
        // The reading thread holds no reference to the server, which could
        // otherwise end on that thread, waiting for itself; the loop outlives
        // the thread.
        [&loop = ioc, weak = weak_from_this()](std::vector<ownerWait::verdict> verdicts) {
          asio::post(loop, [weak, verdicts = std::move(verdicts)]() mutable {
            if (auto alive = weak.lock()) {
              alive->judged(std::move(verdicts));
            }
          });
        });
  }
  if (auto givesWay = waitingForOwner->add(std::move(fd), peer, acceptedAt)) {
    resetAndClose(std::move(givesWay->fd));
  }
  return admission::later;
}

void localServer::impl::judged(std::vector<ownerWait::verdict> verdicts) {
  const auto now = steadyClock::now();
  for (auto& each : verdicts) {
    auto waiting = waitingForOwner->take(each.id);
    if (!waiting) {
      continue;
    }
    if (!each.owner) {
      if (!std::exchange(unreadableLogged, true)) {
        log(sockettable::neitherForm(makeError(netlinkFailure), each.owner.error()).text +
            "; refusing every connection until one can be read");
      }
      resetAndClose(std::move(waiting->fd));
      continue;
    }
    if (!std::exchange(textFallbackLogged, true)) {
      log(netlinkFailure + "; reading /proc/net/tcp and tcp6 instead");
    }
    if (shuttingDown || !ownedBy(*each.owner, *options.onlyAccount)) {
      resetAndClose(std::move(waiting->fd));
      continue;
    }
    // The header time-out ran while the connection waited unread. What its
    // peer sent meanwhile came in time, so a verdict that comes after the
    // time-out leaves a short grace to read it; a peer that sent nothing in
    // all that time is closed at the grace's end.
    const auto lastStart = now - options.headerTimeout + kAfterLateVerdict;
    serveAccepted(std::move(waiting->fd), std::max(waiting->acceptedAt, lastStart));
  }
}

void localServer::impl::log(const std::string& text) const {
  if (options.log) {
    options.log(text);
  } else {
    logLine(text);
  }
}

bool localServer::impl::makeRoom() {
  if (live.size() < options.connectionLimit) {
    return true;
  }
  for (const auto& each : live) {
    if (!each->trusted() && !each->closed()) {
      // Keeps the connection alive while close takes it off the list.
      auto oldest = each;
      oldest->close();
      return true;
    }
  }
  return false;
}

void localServer::impl::holdHeaderBytes(std::size_t bytes) {
  headerBytes += bytes;
  while (headerBytes > options.headerBudget) {
    auto oldest = std::find_if(live.begin(), live.end(),
                               [](const auto& each) { return each->headerUnfinished(); });
    if (oldest == live.end()) {
      return;
    }
    auto gone = *oldest;
    gone->close();
  }
}

void localServer::impl::forget(std::list<std::shared_ptr<connection>>::iterator gone) {
  live.erase(gone);
  if (shuttingDown && live.empty()) {
    shutdownTimer.cancel();
  }
}

void localServer::impl::armTick() {
  // The next multiple of the period after now: ticks missed while the
  // process was stopped are not made up one after another.
  auto now = steadyClock::now();
  std::int64_t due = now > tickStart ? (now - tickStart) / tickPeriod + 1 : 1;
  tickCount = std::max(tickCount + 1, due);
  const steadyClock::time_point scheduled = tickStart + tickCount * tickPeriod;
  tickTimer.expires_at(scheduled);
  tickTimer.async_wait([self = shared_from_this(), scheduled](errorCode ec) {
    if (ec || !self->ticking) {
      return;
    }
    self->armTick();
    self->tick(scheduled);
  });
}

localServer::localServer(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

Result<std::shared_ptr<localServer>> localServer::create(int listenerFd, handlerFunction handler,
                                                         serverOptions options) {
  TORMEL_TRY_ASSIGN(uniqueFd copy, sys::duplicateFrom(listenerFd, 3));
  auto state = std::make_shared<impl>();
  state->handler = std::move(handler);
  state->options = std::move(options);
  state->workers =
      std::make_shared<workerPool>(state->options.workerThreads, state->options.queueLimit);
  errorCode ec;
  state->acceptor.assign(tcp::v4(), copy.get(), ec);
  if (ec) {
    return makeError("listener: " + ec.message());
  }
  // The acceptor owns the descriptor from here on.
  (void)copy.release();
  state->acceptor.non_blocking(true, ec);
  if (!ec) {
    auto local = state->acceptor.local_endpoint(ec);
    state->port = local.port();
  }
  if (ec) {
    return makeError("listener: " + ec.message());
  }
  return std::make_shared<localServer>(std::move(state));
}

Status localServer::watchSignals(std::initializer_list<int> signals,
                                 std::function<void(int)> onSignal) {
  auto& set = impl_->signals.emplace(impl_->ioc);
  for (int number : signals) {
    errorCode ec;
    set.add(number, ec);
    if (ec) {
      set.clear(ec);
      return makeError("signal: " + ec.message());
    }
  }
  set.async_wait([fn = std::move(onSignal)](errorCode ec, int number) {
    if (!ec) {
      fn(number);
    }
  });
  return {};
}

void localServer::stopSignals() {
  if (impl_->signals) {
    errorCode ignored;
    // Back to the default actions, as before the watch began.
    impl_->signals->clear(ignored);
    impl_->signals->cancel(ignored);
  }
}

void localServer::startTicks(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::duration period,
                             std::function<void(std::chrono::steady_clock::time_point)> tick) {
  impl_->tickStart = start;
  impl_->tickPeriod = period;
  impl_->tickCount = 0;
  impl_->tick = std::move(tick);
  impl_->ticking = true;
  impl_->armTick();
}

void localServer::stopTicks() {
  impl_->ticking = false;
  impl_->tickTimer.cancel();
}

Status localServer::serve() {
  if (impl_->acceptEnded) {
    return impl_->acceptOutcome;
  }
  impl_->accept();
  impl_->ioc.restart();
  // The connections guard their own steps; whatever still escapes from one
  // leaves that connection to its time-out, and the loop goes on.
  for (bool ended = false; !ended;) {
    try {
      impl_->ioc.run();
      ended = true;
    } catch (const std::exception&) {
    }
  }
  return impl_->acceptOutcome;
}

void localServer::shutdown(std::chrono::milliseconds deadline) {
  asio::post(impl_->ioc, [state = impl_, deadline] { state->beginShutdown(deadline); });
}

void localServer::drain() {
  try {
    impl_->ioc.restart();
    impl_->ioc.run();
  } catch (const std::exception&) {
    // Tests only: whatever was left is abandoned.
  }
}

void localServer::runOnWorker(std::function<void()> work) {
  (void)impl_->workers->submit(std::move(work), workerPool::admission::always);
}

unsigned short localServer::port() const {
  return impl_->port;
}

}  // namespace tormel::httpserver
