#include "server/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

// Asio's scheduler trips -Wnull-dereference once inlined here; the
// pointers it dereferences are set whenever those paths run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "base/http_limits.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "server/route.h"
#include "server/tls_context.h"
#include "server/transport.h"

namespace tormel::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using errorCode = boost::system::error_code;

namespace {

// A report is about 130 bytes; no request of the collector's needs more.
constexpr std::size_t kBodyLimit = 4096;
// Read from the socket at a time; the buffer holds at most a whole header
// and one read beyond it.
constexpr std::size_t kReadSize = 4096;
// After a closing answer the peer gets this long, and this many bytes, to
// stop sending, so the kernel does not reset the connection over unread
// bytes before the answer has been read.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 64u << 10;
constexpr int kListenBacklog = 4096;
constexpr std::string_view kServerName = "ram-tormel-collector";
// Seconds a client is told to wait when no answer came in time.
constexpr std::string_view kRetryAfterNoAnswer = "5";

// The IMF-fixdate of now, made once a second on each thread.
std::string_view httpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t madeFor = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday % 7],
                       utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
    madeFor = now;
  }
  return text;
}

// The answers the server makes itself: a fixed text, never a detail of the
// request or of the collector.
answer fixedAnswer(int status, std::string_view what) {
  answer made;
  made.status = status;
  made.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  made.body = fmt::format("{{\"error\": \"{}\"}}\n", what);
  return made;
}

// Fields the server writes itself, whatever the handler says.
bool ownedByServer(std::string_view name) {
  for (std::string_view owned :
       {"Content-Length", "Transfer-Encoding", "Connection", "Date", "Server", "Keep-Alive"}) {
    if (text::equalsIgnoringAsciiCase(name, owned)) {
      return true;
    }
  }
  return false;
}

bool fieldText(std::string_view text, bool isName) {
  if (isName && text.empty()) {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [isName](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 ? (isName || byte != '\t') : byte == 0x7f || (isName && c == ':');
  });
}

// A final status; anything else is the handler's fault and becomes 500.
bool finalStatus(int status) {
  return status >= 200 && status <= 599;
}

std::string peerText(const tcp::socket& socket) {
  errorCode ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) {
    return {};
  }
  auto address = endpoint.address();
  // An IPv4 client of a dual-stack listener is an IPv4 client.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A listening socket of the group that shares the port, close-on-exec.
Result<uniqueFd> listenOn(const tcp::endpoint& where) {
  int family = where.protocol().family();
  uniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return systemError("socket", "", errno);
  }
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return systemError("setsockopt", "", errno);
  }
  std::string text = fmt::format("{}:{}", where.address().to_string(), where.port());
  if (::bind(fd.get(), where.data(), static_cast<socklen_t>(where.size())) != 0) {
    return systemError("listen on", text, errno);
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    return systemError("listen on", text, errno);
  }
  return fd;
}

// Where a completion may post its answer: the loop of its connection, as
// long as that loop lives. The server closes the gate before the loop goes.
class postGate {
 public:
  explicit postGate(asio::io_context& context) : context_(&context) {}

  template <class Work>
  void post(Work work) {
    std::lock_guard lock(mu_);
    if (context_ != nullptr) {
      asio::post(*context_, std::move(work));
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    context_ = nullptr;
  }

 private:
  std::mutex mu_;
  asio::io_context* context_;
};

struct loop {
  // One thread runs it: the scheduler skips the work of sharing itself.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer retry{context};
  std::chrono::milliseconds retryDelay = httplimits::kFirstAcceptRetry;
  std::shared_ptr<postGate> gate = std::make_shared<postGate>(context);
  // Where lingering connections drop what they still get; its bytes are
  // never looked at, so the connections of the loop share it.
  std::array<char, 4096> drain{};
  std::thread thread;
};

}  // namespace

struct reportServer::impl {
  serverOptions options;
  requestHandler handler;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<loop>> loops;

  std::shared_ptr<ticketKeys> keys;
  std::mutex tlsMu;
  std::shared_ptr<SSL_CTX> tls;  // the pair in force; tlsMu

  std::atomic<std::size_t> openConnections{0};
  std::atomic<std::size_t> headerBytes{0};

  struct {
    std::atomic<std::uint64_t> connections{0}, refusedConnections{0}, handshakes{0},
        resumedHandshakes{0}, failedHandshakes{0}, requests{0}, certificateReloads{0};
  } count;

  std::shared_ptr<SSL_CTX> tlsInForce() {
    std::lock_guard lock(tlsMu);
    return tls;
  }

  void accept(loop& where);
  void onAccepted(loop& where, tcp::socket socket);
};

namespace {

// One connection, plain or TLS, from accept to close. Everything runs on
// its loop's thread; the one way in from elsewhere is the completion,
// which posts to that loop.
template <class Transport>
class connection : public std::enable_shared_from_this<connection<Transport>> {
 public:
  connection(reportServer::impl& server, loop& home, Transport transport)
      : server_(server),
        home_(home),
        transport_(std::move(transport)),
        timer_(home.context),
        buffer_(httplimits::kHeaderBytes + kReadSize) {
    ++server_.count.connections;
    peer_ = peerText(socket());
  }

  ~connection() {
    holdHeaderBytes(0);
    --server_.openConnections;
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void start() {
    if constexpr (Transport::kTls) {
      arm(steadyClock::now() + server_.options.handshakeTimeout);
      transport_.handshake(
          [self = this->shared_from_this()](errorCode ec) { self->handshaken(ec); });
    } else {
      nextRequest();
    }
  }

 private:
  using selfType = connection<Transport>;

  tcp::socket& socket() { return transport_.socket(); }

  void handshaken(errorCode ec) {
    if (ec || closed_) {
      ++server_.count.failedHandshakes;
      abort();
      return;
    }
    ++server_.count.handshakes;
    if (transport_.resumed()) {
      ++server_.count.resumedHandshakes;
    }
    nextRequest();
  }

  // ----- time-outs ----------------------------------------------------------

  void arm(steadyClock::time_point deadline) {
    ++timerTurn_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = this->shared_from_this(), turn = timerTurn_](errorCode ec) {
      if (!ec && turn == self->timerTurn_) {
        self->expired();
      }
    });
  }

  void expired() {
    if (waitingForAnswer_) {
      // The handler has not answered in time: the client hears so, and a
      // later completion finds its request gone.
      waitingForAnswer_ = false;
      ++requestTurn_;
      answer late = fixedAnswer(503, "no answer in time");
      late.headers.emplace_back("Retry-After", kRetryAfterNoAnswer);
      write(std::move(late), true);
      return;
    }
    // A handshake cut short is counted where it completes, with its error.
    abort();
  }

  // Ends the connection at once: every operation in flight completes with
  // an error, and the last of them lets the connection go.
  void abort() {
    closed_ = true;
    ++timerTurn_;
    timer_.cancel();
    errorCode ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // The bytes this connection's unfinished header holds, counted against
  // the budget of all connections; false when that budget is spent.
  bool holdHeaderBytes(std::size_t bytes) {
    if (bytes >= heldHeaderBytes_) {
      std::size_t more = bytes - heldHeaderBytes_;
      std::size_t total = server_.headerBytes.fetch_add(more) + more;
      heldHeaderBytes_ = bytes;
      return total <= server_.options.headerBudget;
    }
    server_.headerBytes.fetch_sub(heldHeaderBytes_ - bytes);
    heldHeaderBytes_ = bytes;
    return true;
  }

  // ----- reading ------------------------------------------------------------

  void nextRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(httplimits::kHeaderBytes));
    parser_->body_limit(kBodyLimit);
    headerConsumed_ = 0;
    requestStarted_ = false;
    head_ = false;
    if (buffer_.size() == 0) {
      // An idle connection holds no buffer: thousands of them cost little.
      buffer_.shrink_to_fit();
    }
    if (requestsServed_ == 0) {
      // The first request's time runs from the end of the handshake (from
      // accept without TLS).
      startRequest();
    } else {
      arm(steadyClock::now() + server_.options.idleTimeout);
    }
    parseHeader();
  }

  void startRequest() {
    requestStarted_ = true;
    requestStart_ = steadyClock::now();
    arm(requestStart_ + server_.options.headerTimeout);
  }

  void parseHeader() {
    errorCode ec;
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      if (!requestStarted_) {
        startRequest();
      }
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      headerConsumed_ += used;
      if (ec || used == 0) {
        break;
      }
    }
    if (ec == http::error::need_more) {
      ec = {};
    }
    if (ec == http::error::body_limit) {
      // Declared past the limit: answered now, the body never read.
      holdHeaderBytes(0);
      write(fixedAnswer(413, "body too large"), true);
      return;
    }
    if (ec) {
      holdHeaderBytes(0);
      write(ec == http::error::header_limit ? fixedAnswer(431, "header too large")
                                            : fixedAnswer(400, "malformed request"),
            true);
      return;
    }
    if (parser_->is_header_done()) {
      holdHeaderBytes(0);
      headerDone();
      return;
    }
    if (headerConsumed_ + buffer_.size() > httplimits::kHeaderBytes) {
      holdHeaderBytes(0);
      write(fixedAnswer(431, "header too large"), true);
      return;
    }
    if (!holdHeaderBytes(headerConsumed_ + buffer_.size())) {
      // Its share goes back at once, so the connection that went over is
      // the only one closed.
      holdHeaderBytes(0);
      abort();
      return;
    }
    readMore([](selfType& self) { self.parseHeader(); });
  }

  template <class Next>
  void readMore(Next next) {
    if (buffer_.capacity() == 0) {
      // A connection between requests takes its buffer only once the next
      // one arrives: thousands of idle agents then cost no read buffers.
      transport_.awaitReadable([self = this->shared_from_this(), next](errorCode ec) {
        if (ec || self->closed_) {
          self->abort();
          return;
        }
        self->readInto(next);
      });
      return;
    }
    readInto(next);
  }

  template <class Next>
  void readInto(Next next) {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      abort();
      return;
    }
    auto space = buffer_.prepare(std::min(room, kReadSize));
    transport_.readSome(space,
                        [self = this->shared_from_this(), next](errorCode ec, std::size_t got) {
                          if (ec || self->closed_) {
                            self->abort();
                            return;
                          }
                          self->buffer_.commit(got);
                          next(*self);
                        });
  }

  void headerDone() {
    arm(requestStart_ + server_.options.requestTimeout);
    auto& request = parser_->get();
    std::vector<std::string_view> contentTypes;
    for (const auto& field : request) {
      if (field.name() == http::field::content_type) {
        contentTypes.emplace_back(field.value().data(), field.value().size());
      }
    }
    std::string_view method(request.method_string().data(), request.method_string().size());
    std::string_view target(request.target().data(), request.target().size());
    head_ = method == "HEAD";
    verdict_ = routeOf(method, target, contentTypes);
    auto hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
      // HTTP/1.1 names one host, and a proxy in front routes by it.
      write(fixedAnswer(400, "malformed request"), true);
      return;
    }
    if (request.find(http::field::transfer_encoding) != request.end() && !parser_->chunked()) {
      // A coding that does not end in chunked leaves the body's end to the
      // connection's: no length anyone in front of us would agree on.
      write(fixedAnswer(400, "malformed request"), true);
      return;
    }
    bool expectsContinue = false;
    if (auto expect = request.find(http::field::expect); expect != request.end()) {
      expectsContinue = text::equalsIgnoringAsciiCase(
          text::trimBlanks({expect->value().data(), expect->value().size()}), "100-continue");
    }
    if (verdict_ != routeVerdict::handler || parser_->is_done()) {
      // A refused request's body is not worth its wait: answered now, and
      // the connection closes unless there was no body at all.
      requestDone();
      return;
    }
    if (expectsContinue && request.version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      transport_.writeAll(asio::buffer(kContinue.data(), kContinue.size()),
                          [self = this->shared_from_this()](errorCode ec) {
                            if (ec || self->closed_) {
                              self->abort();
                              return;
                            }
                            self->parseBody();
                          });
      return;
    }
    parseBody();
  }

  void parseBody() {
    errorCode ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) {
        break;
      }
    }
    if (ec == http::error::need_more) {
      ec = {};
    }
    if (ec == http::error::body_limit) {
      write(fixedAnswer(413, "body too large"), true);
      return;
    }
    if (ec) {
      write(fixedAnswer(400, "malformed request"), true);
      return;
    }
    if (parser_->is_done()) {
      requestDone();
      return;
    }
    readMore([](selfType& self) { self.parseBody(); });
  }

  // ----- the handler --------------------------------------------------------

  void requestDone() {
    bool bodyLeft = !parser_->is_done();
    switch (verdict_) {
      case routeVerdict::badTarget:
        write(fixedAnswer(400, "malformed request"), bodyLeft);
        return;
      case routeVerdict::notFound:
        write(fixedAnswer(404, "not found"), bodyLeft);
        return;
      case routeVerdict::methodNotAllowed: {
        answer refused = fixedAnswer(405, "method not allowed");
        refused.headers.emplace_back("Allow", "POST");
        write(std::move(refused), bodyLeft);
        return;
      }
      case routeVerdict::readOnly: {
        answer refused = fixedAnswer(405, "method not allowed");
        refused.headers.emplace_back("Allow", "GET, HEAD");
        write(std::move(refused), bodyLeft);
        return;
      }
      case routeVerdict::notJson:
        write(fixedAnswer(415, "content type must be application/json"), bodyLeft);
        return;
      case routeVerdict::handler:
        break;
    }
    auto& request = parser_->get();
    requestInfo info;
    info.peerAddress = peer_;
    info.target.assign(request.target().data(), request.target().size());
    if (head_) {
      info.method = "GET";
    } else {
      info.method.assign(request.method_string().data(), request.method_string().size());
    }
    info.body = std::move(request.body());
    for (const auto& field : request) {
      std::string_view name(field.name_string().data(), field.name_string().size());
      std::string_view value(field.value().data(), field.value().size());
      if (text::equalsIgnoringAsciiCase(name, "X-Forwarded-For")) {
        if (info.forwardedFor) {
          info.forwardedFor->append(", ");
          info.forwardedFor->append(value);
        } else {
          info.forwardedFor.emplace(value);
        }
      } else if (field.name() == http::field::authorization && !info.authorization) {
        info.authorization.emplace(value);
      }
    }

    waitingForAnswer_ = true;
    std::uint64_t turn = ++requestTurn_;
    arm(steadyClock::now() + server_.options.answerTimeout);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    completion done = [gate = home_.gate, weak = this->weak_from_this(), turn,
                       answered](answer made) {
      if (answered->exchange(true)) {
        return;
      }
      gate->post([weak, turn, made = std::move(made)]() mutable {
        if (auto self = weak.lock()) {
          self->completed(turn, std::move(made));
        }
      });
    };
    try {
      server_.handler(std::move(info), std::move(done));
    } catch (const std::exception&) {
      // The handler's failure is this request's alone.
      if (!answered->exchange(true)) {
        completed(turn, fixedAnswer(500, "internal error"));
      }
    }
  }

  void completed(std::uint64_t turn, answer made) {
    if (closed_ || !waitingForAnswer_ || turn != requestTurn_) {
      return;
    }
    waitingForAnswer_ = false;
    write(std::move(made), false);
  }

  // ----- writing ------------------------------------------------------------

  void write(answer made, bool close) {
    if (!finalStatus(made.status)) {
      made = fixedAnswer(500, "internal error");
    }
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    bool keepAlive = !close && parser_ && parser_->is_header_done() && parser_->keep_alive();
    closeAfterWrite_ = !keepAlive;
    answerText(made, version, keepAlive);
    arm(steadyClock::now() + server_.options.writeTimeout);
    transport_.writeAll(asio::buffer(written_),
                        [self = this->shared_from_this()](errorCode ec) { self->written(ec); });
  }

  // The whole answer in one text, so it goes out in one send: separate
  // small writes on a kept-alive connection meet the delayed-ACK stall.
  void answerText(const answer& made, unsigned version, bool keepAlive) {
    auto status = http::int_to_status(static_cast<unsigned>(made.status));
    auto reason = status == http::status::unknown ? std::string_view()
                                                  : std::string_view(http::obsolete_reason(status));
    bool bodyless = made.status == 204 || made.status == 304;
    written_.clear();
    auto out = std::back_inserter(written_);
    fmt::format_to(out, "HTTP/1.{} {} {}\r\nServer: {}\r\nDate: {}\r\n", version == 10 ? 0 : 1,
                   made.status, reason, kServerName, httpDate());
    for (const auto& [name, value] : made.headers) {
      if (!ownedByServer(name) && fieldText(name, true) && fieldText(value, false)) {
        fmt::format_to(out, "{}: {}\r\n", name, value);
      }
    }
    if (!bodyless) {
      fmt::format_to(out, "Content-Length: {}\r\n", made.body.size());
    }
    if (!keepAlive) {
      written_.append("Connection: close\r\n");
    } else if (version == 10) {
      written_.append("Connection: keep-alive\r\n");
    }
    written_.append("\r\n");
    if (!bodyless && !head_) {
      written_.append(made.body);
    }
  }

  void written(errorCode ec) {
    ++server_.count.requests;
    written_.clear();
    written_.shrink_to_fit();
    if (ec || closed_) {
      abort();
      return;
    }
    ++requestsServed_;
    if (closeAfterWrite_) {
      closeGently();
      return;
    }
    nextRequest();
  }

  // ----- closing ------------------------------------------------------------

  void closeGently() {
    arm(steadyClock::now() + kLingerTime);
    transport_.closeNotify([self = this->shared_from_this()] { self->linger(); });
  }

  // No more is sent; what the peer still sends is read and dropped until it
  // stops, the linger time passes or the bytes run out.
  void linger() {
    if (closed_) {
      return;
    }
    errorCode ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerRead();
  }

  void lingerRead() {
    socket().async_read_some(asio::buffer(home_.drain),
                             [self = this->shared_from_this()](errorCode ec, std::size_t got) {
                               self->lingered_ += got;
                               if (ec || self->closed_ || self->lingered_ > kLingerBytes) {
                                 self->abort();
                                 return;
                               }
                               self->lingerRead();
                             });
  }

  reportServer::impl& server_;
  loop& home_;
  Transport transport_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string peer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string written_;  // the answer on its way
  routeVerdict verdict_ = routeVerdict::notFound;
  steadyClock::time_point requestStart_;
  std::size_t headerConsumed_ = 0;
  std::size_t heldHeaderBytes_ = 0;
  std::uint64_t timerTurn_ = 0;
  std::uint64_t requestTurn_ = 0;
  std::uint64_t requestsServed_ = 0;
  std::size_t lingered_ = 0;
  bool requestStarted_ = false;
  bool head_ = false;
  bool waitingForAnswer_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

// A context that the connections made with it share with the server; each
// SSL holds a reference of its own as well.
Result<std::shared_ptr<SSL_CTX>> shared(sslContextPtr context) {
  try {
    return std::shared_ptr<SSL_CTX>(context.release(), sslContextFree{});
  } catch (const std::exception& e) {
    return makeError(std::string("make TLS context: ") + e.what());
  }
}

// Each handshake holds OpenSSL's message buffer (21,848 bytes: 16 KiB
// grown by a third) from the client's hello to its Finished, and frees it
// once the handshake is over. In the heap those blocks sat between the
// small ones each connection keeps, so after a burst of handshakes the
// freed space stayed, broken up, in the process. Blocks this large are
// mapped on their own instead and go back to the system when freed: two
// system calls a handshake. The record buffers (about 17 KiB, taken and
// freed for every record with SSL_MODE_RELEASE_BUFFERS) stay under the
// threshold: mapping them too cost a third of the kept-alive rate.
constexpr int kMappedBlockBytes = 20 * 1024;

void mapLargeBlocks() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

bool passingAcceptFailure(const errorCode& ec) {
  return ec.category() == boost::system::system_category() && sys::acceptMayWorkLater(ec.value());
}

}  // namespace

void reportServer::impl::accept(loop& where) {
  where.acceptor.async_accept(where.context, [this, &where](errorCode ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !where.acceptor.is_open()) {
      return;
    }
    if (ec) {
      if (passingAcceptFailure(ec)) {
        where.retry.expires_after(where.retryDelay);
        where.retryDelay = std::min(where.retryDelay * 2, httplimits::kLastAcceptRetry);
        where.retry.async_wait([this, &where](errorCode waited) {
          if (!waited) {
            accept(where);
          }
        });
        return;
      }
      // A connection that went before it was taken (ECONNABORTED and the
      // like): the next one.
      accept(where);
      return;
    }
    where.retryDelay = httplimits::kFirstAcceptRetry;
    onAccepted(where, std::move(socket));
    accept(where);
  });
}

void reportServer::impl::onAccepted(loop& where, tcp::socket socket) {
  errorCode ignored;
  // Counted here, where it is taken, so that the loops together never pass
  // the cap; the connection gives its place back when it goes.
  if (openConnections.fetch_add(1) >= options.connectionLimit) {
    --openConnections;
    ++count.refusedConnections;
    socket.close(ignored);
    return;
  }
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  socket.set_option(tcp::no_delay(true), ignored);
  bool made = false;
  try {
    if (options.tls) {
      errorCode failed;
      socket.non_blocking(true, failed);
      tlsTransport::sslPtr ssl(failed ? nullptr
                                      : newServerSsl(tlsInForce().get(), socket.native_handle()));
      if (ssl == nullptr) {
        --openConnections;
        socket.close(ignored);
        return;
      }
      auto served = std::make_shared<connection<tlsTransport>>(
          *this, where, tlsTransport(std::move(socket), std::move(ssl)));
      made = true;
      served->start();
    } else {
      auto served = std::make_shared<connection<plainTransport>>(*this, where,
                                                                 plainTransport(std::move(socket)));
      made = true;
      served->start();
    }
  } catch (const std::exception&) {
    // Out of memory for one more connection: it is closed, the others go
    // on. A connection once made gives its place back when it goes.
    if (!made) {
      --openConnections;
    }
  }
}

reportServer::reportServer(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

Result<std::unique_ptr<reportServer>> reportServer::start(serverOptions options,
                                                          requestHandler handler) {
  errorCode ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) {
    return makeError("listen address \"" + text::clipped(options.address) +
                     "\" is not an IP address");
  }
  auto state = std::make_unique<impl>();
  state->options = std::move(options);
  state->handler = std::move(handler);
  if (state->options.tls) {
    state->keys = std::make_shared<ticketKeys>();
    TORMEL_TRY_ASSIGN(auto native, makeServerContext(*state->options.tls, state->keys));
    TORMEL_TRY_ASSIGN(state->tls, shared(std::move(native)));
    mapLargeBlocks();
  }

  std::size_t threads = state->options.threads;
  if (threads == 0) {
    threads = std::max(1u, std::thread::hardware_concurrency());
  }
  tcp::endpoint where(address, state->options.port);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      TORMEL_TRY_ASSIGN(auto fd, listenOn(where));
      if (i == 0) {
        // The others join the port the system chose for the first.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
          return systemError("getsockname", "", errno);
        }
        state->port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        where.port(state->port);
      }
      auto home = std::make_unique<loop>();
      home->acceptor.assign(where.protocol(), fd.release());
      state->loops.push_back(std::move(home));
    }
  } catch (const std::exception& e) {
    return makeError(std::string("listen: ") + e.what());
  }

  auto server = std::make_unique<reportServer>(std::move(state));
  impl& self = *server->impl_;
  for (auto& home : self.loops) {
    self.accept(*home);
    try {
      home->thread = std::thread([&context = home->context] {
        for (;;) {
          try {
            context.run();
            return;
          } catch (const std::exception&) {
            // A failure inside one connection's step (an allocation, say)
            // ends that step alone; the loop goes on.
          }
        }
      });
    } catch (const std::system_error& e) {
      return makeError(std::string("start the server's threads: ") + e.what());
    }
  }
  return server;
}

reportServer::~reportServer() {
  for (auto& home : impl_->loops) {
    home->gate->close();
    home->context.stop();
  }
  for (auto& home : impl_->loops) {
    if (home->thread.joinable()) {
      home->thread.join();
    }
  }
  // Each loop's connections end with it, while the server they count in is
  // still here.
  impl_->loops.clear();
}

Status reportServer::reloadCertificates() {
  if (!impl_->options.tls) {
    return makeError("no certificate to reload: the server speaks plain HTTP");
  }
  TORMEL_TRY_ASSIGN(auto native, makeServerContext(*impl_->options.tls, impl_->keys));
  TORMEL_TRY_ASSIGN(auto fresh, shared(std::move(native)));
  {
    std::lock_guard lock(impl_->tlsMu);
    impl_->tls.swap(fresh);
  }
  ++impl_->count.certificateReloads;
  return {};
}

std::uint16_t reportServer::port() const {
  return impl_->port;
}

serverCounters reportServer::counters() const {
  const auto& count = impl_->count;
  serverCounters out;
  out.connections = count.connections.load();
  out.refusedConnections = count.refusedConnections.load();
  out.handshakes = count.handshakes.load();
  out.resumedHandshakes = count.resumedHandshakes.load();
  out.failedHandshakes = count.failedHandshakes.load();
  out.requests = count.requests.load();
  out.certificateReloads = count.certificateReloads.load();
  return out;
}

}  // namespace tormel::collector
