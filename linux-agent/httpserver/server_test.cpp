#include "httpserver/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "testsupport.h"
#include "timing.h"

namespace tormel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::buildRequest;
using testing::httpAnswer;
using testing::loopbackConnection;
using tormel::testing::eventually;
using clock_type = std::chrono::steady_clock;

// A gate that blocked handlers wait on; opened by the test (or after 10 s,
// so that a failing test cannot hang).
class gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return open_; });
    ++passed_;
  }
  // How many waiters have gone on, opened or timed out.
  int passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiters(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int passed_ = 0;
  bool open_ = false;
};

// Short time-outs keep the timing tests quick; the agent's real values are
// exercised by the process tests.
serverOptions quickOptions() {
  serverOptions options;
  options.headerTimeout = 300ms;
  options.requestTimeout = 800ms;
  options.writeTimeout = 800ms;
  options.idleTimeout = 1500ms;
  // /ignore... keeps no body, everything else 64 bytes of it.
  options.bodyLimit = [](const httpRequest& request) {
    return std::size_t{request.target.rfind("/ignore", 0) == 0 ? 0u : 64u};
  };
  options.errorHeaders = [](httpResponse& response) { response.set("X-Fixed", "first"); };
  // /now is answered on the I/O thread, /throw-now throws there; the rest
  // go to the workers.
  options.immediate = [](const httpRequest& request) -> std::optional<httpResponse> {
    if (request.target == "/throw-now") {
      throw std::runtime_error("thrown on the I/O thread");
    }
    if (request.target != "/now") {
      return std::nullopt;
    }
    httpResponse response;
    response.body = "now " + std::to_string(request.body.size());
    return response;
  };
  return options;
}

// For the tests of the time-outs themselves: each one far from the next, so
// that the next larger one, which would end the connection if the one under
// test did not, bounds the wait from above with room to spare.
serverOptions timeoutOptions() {
  serverOptions options = quickOptions();
  options.headerTimeout = 300ms;
  options.requestTimeout = 2s;
  options.idleTimeout = 4s;
  return options;
}

// A request whose request line and header block are exactly total bytes.
std::string requestOfHeaderSize(std::size_t total) {
  const std::string line = "GET /sized HTTP/1.1\r\n";
  const std::string name = "X-Pad: ";
  return line + name + std::string(total - line.size() - name.size() - 4, 'p') + "\r\n\r\n";
}

// The number of threads this process runs (Threads: of /proc/self/status).
int threadCount() {
  std::string status = tormel::testing::readFile("/proc/self/status");
  auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(serverOptions options = quickOptions()) {
    listenFd = tormel::testing::loopbackListener();
    ASSERT_GE(listenFd, 0);
    auto made = localServer::create(
        listenFd,
        [this](const httpRequest& request) {
          httpResponse response;
          handle(response, request);
          return response;
        },
        std::move(options));
    ASSERT_TRUE(made.ok()) << made.error().text;
    server = *made;
    port = server->port();
    serving = std::thread([this] {
      ioThread = std::this_thread::get_id();
      served = server->serve();
      serveEnded = true;
    });
  }

  void TearDown() override {
    release.open();
    if (server) {
      server->shutdown(0ms);
      if (serving.joinable()) {
        serving.join();
      }
      server->drain();
    }
    if (listenFd >= 0) {
      ::close(listenFd);
    }
  }

  // /block waits at the gate, /slow sleeps 300 ms, /huge answers 64 MiB,
  // /large 8 MiB of a pattern (largeBody()),
  // /close asks for the connection to end, /fds lists sockets that an
  // exec'd child would inherit; anything else echoes what arrived.
  void handle(httpResponse& response, const httpRequest& request) {
    {
      std::lock_guard lock(seenMu);
      seen.push_back(request);
      handlerThreads.push_back(std::this_thread::get_id());
    }
    response.set("X-First", "1");
    response.set("X-Second", "2");
    if (request.target == "/block") {
      release.wait();
    } else if (request.target == "/slow") {
      std::this_thread::sleep_for(300ms);
    } else if (request.target == "/huge") {
      response.body.assign(64u << 20, 'x');
      return;
    } else if (request.target == "/large") {
      response.body = largeBody();
      return;
    } else if (request.target == "/close") {
      response.closeConnection = true;
    } else if (request.target == "/fds") {
      response.body = inheritableSockets();
      return;
    } else if (request.target == "/throw") {
      throw std::runtime_error("thrown on a worker");
    } else if (request.target == "/forbidden") {
      response.status = 403;
    }
    response.body = request.method + " " + request.target + " " +
                    std::to_string(request.body.size()) + (request.bodyTooLarge ? " large" : "");
  }

  // More than a socket takes at once, so that the send ends in pieces; no
  // byte repeats at a short distance, so a piece sent twice or left out shows.
  static std::string largeBody() {
    std::string body(8u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>('a' + i % 23);
    }
    return body;
  }

  static int socketCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0) {
        ++count;
      }
    }
    if (dir) {
      ::closedir(dir);
    }
    return count;
  }

  static std::string inheritableSockets() {
    std::string found;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
      int fd = std::atoi(entry->d_name);
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (fd <= 2 || ::readlink(link.c_str(), target, sizeof target - 1) <= 0) {
        continue;
      }
      int flags = ::fcntl(fd, F_GETFD);
      if (std::string(target).rfind("socket:", 0) == 0 && flags >= 0 && !(flags & FD_CLOEXEC)) {
        found += std::to_string(fd) + " ";
      }
    }
    if (dir) {
      ::closedir(dir);
    }
    return found;
  }

  std::vector<httpRequest> requests() {
    std::lock_guard lock(seenMu);
    return seen;
  }

  int listenFd = -1;
  std::shared_ptr<localServer> server;
  unsigned short port = 0;
  std::thread serving;
  std::atomic<std::thread::id> ioThread;
  Status served;
  std::atomic<bool> serveEnded{false};
  gate release;
  std::mutex seenMu;
  std::vector<httpRequest> seen;
  std::vector<std::thread::id> handlerThreads;
};

TEST_F(ServerTest, AnswersRequestsOnOneKeptAliveConnection) {
  start();
  loopbackConnection client(port);
  ASSERT_TRUE(client.connected());
  for (const std::string target : {"/one", "/two?x=%20y"}) {
    ASSERT_TRUE(client.send(buildRequest("GET", target, {{"X-Custom", "v1"}})));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->body, "GET " + std::string(target) + " 0");
    // The handler's headers come first and in its order.
    ASSERT_GE(answer->headers.size(), 3u);
    EXPECT_EQ(answer->headers[0].first, "X-First");
    EXPECT_EQ(answer->headers[1].first, "X-Second");
    EXPECT_EQ(answer->headerOr("Content-Length"), std::to_string(answer->body.size()));
    EXPECT_EQ(answer->header("Connection"), nullptr);
  }
  auto seenNow = requests();
  ASSERT_EQ(seenNow.size(), 2u);
  EXPECT_EQ(seenNow[1].method, "GET");
  EXPECT_EQ(seenNow[1].target, "/two?x=%20y");
  ASSERT_EQ(seenNow[1].headers.size(), 2u);
  EXPECT_EQ(seenNow[1].headers[0],
            (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(seenNow[1].headers[1], (std::pair<std::string, std::string>{"X-Custom", "v1"}));
}

TEST_F(ServerTest, HandlerRunsOffTheIoThread) {
  start();
  ASSERT_TRUE(testing::exchange(port, buildRequest("GET", "/")));
  std::lock_guard lock(seenMu);
  ASSERT_EQ(handlerThreads.size(), 1u);
  EXPECT_NE(handlerThreads[0], ioThread.load());
}

TEST_F(ServerTest, ImmediateAnswersNeverReachTheHandler) {
  start();
  auto answer = testing::exchange(port, buildRequest("GET", "/now"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "now 0");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerTest, AThrowingHandlerEndsOnlyItsOwnRequest) {
  start();
  for (const std::string target : {"/throw", "/throw-now"}) {
    SCOPED_TRACE(target);
    loopbackConnection client(port);
    ASSERT_TRUE(client.send(buildRequest("GET", target)));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    ASSERT_FALSE(answer->headers.empty());
    EXPECT_EQ(answer->headers[0], (std::pair<std::string, std::string>{"X-Fixed", "first"}));
    EXPECT_TRUE(client.waitClosed(2s));
    auto next = testing::exchange(port, buildRequest("GET", "/after"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /after 0");
  }
  EXPECT_FALSE(serveEnded);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  loopbackConnection client(port);
  ASSERT_TRUE(
      client.send(buildRequest("POST", "/a", {}, std::string("abc")) + buildRequest("GET", "/b")));
  auto first = client.readAnswer();
  auto second = client.readAnswer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST /a 3");
  EXPECT_EQ(second->body, "GET /b 0");
}

TEST_F(ServerTest, AnswerLargerThanTheSocketTakesArrivesWholeAndTheConnectionGoesOn) {
  // The server's own time-outs: reading and comparing 8 MiB here may take
  // longer than the quick ones on a slow machine, and the kept connection
  // must still be there for the next request.
  serverOptions options = quickOptions();
  const serverOptions defaults;
  options.headerTimeout = defaults.headerTimeout;
  options.requestTimeout = defaults.requestTimeout;
  options.writeTimeout = defaults.writeTimeout;
  options.idleTimeout = defaults.idleTimeout;
  start(options);
  loopbackConnection client(port);
  ASSERT_TRUE(client.send(buildRequest("GET", "/large")));
  auto large = client.readAnswer();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->headerOr("Content-Length"), std::to_string(largeBody().size()));
  EXPECT_TRUE(large->body == largeBody()) << "the body differs";
  ASSERT_TRUE(client.send(buildRequest("GET", "/after")));
  auto after = client.readAnswer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after 0");
}

TEST_F(ServerTest, HeadAnswerDeclaresLengthWithoutBody) {
  start();
  loopbackConnection client(port);
  ASSERT_TRUE(client.send(buildRequest("HEAD", "/h")));
  auto head = client.readAnswer(10s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headerOr("Content-Length"), std::to_string(std::string("HEAD /h 0").size()));
  // Had body bytes been sent, they would now be read as the next status line.
  ASSERT_TRUE(client.send(buildRequest("GET", "/next")));
  auto next = client.readAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next 0");
}

TEST_F(ServerTest, ConnectionEndsWhenEitherSideAsks) {
  start();
  struct row {
    std::string name;
    std::string request;
  };
  const std::vector<row> rows = {
      {"client close", buildRequest("GET", "/c", {{"Connection", "close"}})},
      {"HTTP/1.0", "GET /c HTTP/1.0\r\nHost: x\r\n\r\n"},
      {"handler close", buildRequest("GET", "/close")},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.name);
    loopbackConnection client(port);
    ASSERT_TRUE(client.send(each.request));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(client.waitClosed(2s));
  }
  // HTTP/1.0 with keep-alive asked for stays open and says so.
  loopbackConnection client(port);
  ASSERT_TRUE(client.send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->headerOr("Connection"), "keep-alive");
  EXPECT_FALSE(client.waitClosed(200ms));
}

TEST_F(ServerTest, BodyPastTheLimitIsCutToItAndTheConnectionCloses) {
  start();
  const std::string big(65, 'b');
  const std::string pastDrain((1u << 20) + 1, 'd');
  struct row {
    std::string name;
    std::string request;
    std::string expected;
    bool closes;
  };
  const std::vector<row> rows = {
      {"at the limit", buildRequest("POST", "/p", {}, std::string(64, 'b')), "POST /p 64", false},
      {"declared length past it", buildRequest("POST", "/p", {}, big), "POST /p 64 large", true},
      // Past the drain limit the kept part is read and nothing more: the
      // answer depends on it alone, whatever length was declared.
      {"declared length past the drain limit",
       "POST /p HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + big, "POST /p 64 large", true},
      {"chunked within",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "POST /p 5",
       false},
      {"chunked past it",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + big + "\r\n0\r\n\r\n",
       "POST /p 64 large", true},
      // A route that keeps nothing drops a body it can read whole and
      // keeps the connection.
      {"ignored body", buildRequest("POST", "/ignore", {}, big), "POST /ignore 0", false},
      {"ignored body within the drain limit",
       buildRequest("POST", "/ignore", {}, std::string(1u << 20, 'd')), "POST /ignore 0", false},
      {"ignored body declared past the drain limit",
       "POST /ignore HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "POST /ignore 0 large", true},
      {"ignored chunked body past the drain limit",
       "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + pastDrain +
           "\r\n0\r\n\r\n",
       "POST /ignore 0 large", true},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.name);
    loopbackConnection client(port);
    ASSERT_TRUE(client.send(each.request));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, each.expected);
    EXPECT_EQ(answer->headerOr("Connection"), each.closes ? "close" : "");
    EXPECT_EQ(client.waitClosed(each.closes ? 2s : 300ms), each.closes);
  }
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerOnlyForABodyItWillRead) {
  start();
  struct row {
    std::string name;
    std::string target;
    std::string declared;
    std::string expected;
  };
  // Past the kept limit but within the drain limit: read whole, then cut;
  // past the drain limit only the kept part is read.
  const std::vector<row> reads = {
      {"within", "/e", "4", "POST /e 4"},
      {"past the kept limit", "/e", "1000", "POST /e 64 large"},
      {"past the drain limit", "/e", "2000000", "POST /e 64 large"},
      {"ignored body", "/ignore", "1000", "POST /ignore 0"},
  };
  for (const auto& each : reads) {
    SCOPED_TRACE(each.name);
    loopbackConnection client(port);
    ASSERT_TRUE(client.send("POST " + each.target +
                            " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                            each.declared + "\r\n\r\n"));
    // The client waits for the go-ahead before it sends the body.
    EXPECT_FALSE(client.readAnswer(300ms));
    ASSERT_EQ(client.interim().size(), 1u);
    EXPECT_EQ(client.interim()[0], "HTTP/1.1 100 Continue");
    ASSERT_TRUE(
        client.send(std::string(std::min<std::size_t>(std::stoul(each.declared), 1000), 'b')));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, each.expected);
  }
  // Nothing to keep and too much to drain: answered at once, no go-ahead.
  loopbackConnection client(port);
  ASSERT_TRUE(
      client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
                  "2000000\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(client.interim().empty());
  EXPECT_EQ(answer->body, "POST /ignore 0 large");
}

TEST_F(ServerTest, MalformedRequestsGetTheProtocolAnswerWithTheFixedHeaders) {
  start();
  struct row {
    std::string name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::vector<row> rows = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"header block past 1 MiB",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      // The largest value and name the parser's fields could ever hold,
      // and one past them.
      {"field value of 65,534 bytes",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"field name of 70,000 bytes", "GET / HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      // The parser's own limit counts only what it has not yet read.
      {"many small fields past 1 MiB",
       [] {
         std::string many = "GET / HTTP/1.1\r\n";
         while (many.size() < (1u << 20) + 1000) {
           many += "X-Small: " + std::string(1000, 's') + "\r\n";
         }
         return many + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"header one byte past 64 KiB", requestOfHeaderSize((64u << 10) + 1),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.name);
    loopbackConnection client(port);
    ASSERT_TRUE(client.send(each.request));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, each.statusLine);
    EXPECT_EQ(answer->body, each.body);
    ASSERT_FALSE(answer->headers.empty());
    EXPECT_EQ(answer->headers[0], (std::pair<std::string, std::string>{"X-Fixed", "first"}));
    EXPECT_EQ(answer->headerOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(client.waitClosed(2s));
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerTest, HeadersUpToTheLimitAreServed) {
  start();
  for (std::size_t total :
       {std::size_t{48u << 10}, std::size_t{(64u << 10) - 1}, std::size_t{64u << 10}}) {
    SCOPED_TRACE(total);
    auto answer = testing::exchange(port, requestOfHeaderSize(total));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /sized 0");
  }
  // Many fields that add up to the limit count the same as one.
  std::string many = "GET /many HTTP/1.1\r\n";
  for (int i = 0; many.size() + 4000 < (64u << 10); ++i) {
    many += "Cookie: c" + std::to_string(i) + "=" + std::string(3980, 'c') + "\r\n";
  }
  auto fits = testing::exchange(port, many + "\r\n");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "GET /many 0");
  auto past = testing::exchange(port, many + "Cookie: " + std::string(4000, 'c') + "\r\n\r\n");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 431);
}

TEST_F(ServerTest, SilentConnectionIsClosedAtTheHeaderTimeoutFromAccept) {
  const serverOptions limits = timeoutOptions();
  start(limits);
  auto began = clock_type::now();  // before the accept
  loopbackConnection client(port);
  EXPECT_TRUE(client.waitClosed(limits.requestTimeout));
  EXPECT_GE(clock_type::now() - began, limits.headerTimeout);
  EXPECT_LT(clock_type::now() - began, limits.requestTimeout);
}

TEST_F(ServerTest, TrickledHeaderIsClosedAtTheHeaderTimeout) {
  const serverOptions limits = timeoutOptions();
  start(limits);
  auto began = clock_type::now();  // before the accept
  loopbackConnection client(port);
  const std::string request = buildRequest("GET", "/trickle");
  // A byte every 50 ms would take over a second in all.
  for (char c : request) {
    if (!client.send(std::string(1, c)) || client.waitClosed(50ms)) {
      break;
    }
  }
  EXPECT_TRUE(client.waitClosed(limits.requestTimeout));
  EXPECT_GE(clock_type::now() - began, limits.headerTimeout);
  EXPECT_LT(clock_type::now() - began, limits.requestTimeout);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerTest, LaterHeaderTimeoutCountsFromItsFirstByte) {
  const serverOptions limits = timeoutOptions();
  start(limits);
  loopbackConnection client(port);
  ASSERT_TRUE(client.send(buildRequest("GET", "/first")));
  ASSERT_TRUE(client.readAnswer());
  // Idle for longer than a header time-out, which only the idle limit covers.
  EXPECT_FALSE(client.waitClosed(2 * limits.headerTimeout));
  auto began = clock_type::now();  // before the first byte
  ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\n"));
  EXPECT_TRUE(client.waitClosed(limits.requestTimeout));
  EXPECT_GE(clock_type::now() - began, limits.headerTimeout);
  EXPECT_LT(clock_type::now() - began, limits.requestTimeout);
}

TEST_F(ServerTest, StalledBodyIsDroppedAtTheRequestTimeout) {
  const serverOptions limits = timeoutOptions();
  start(limits);
  auto began = clock_type::now();  // before the accept
  loopbackConnection client(port);
  ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nContent-Length: 40\r\n\r\nonly part"));
  EXPECT_TRUE(client.waitClosed(limits.idleTimeout));
  EXPECT_GE(clock_type::now() - began, limits.requestTimeout);
  EXPECT_LT(clock_type::now() - began, limits.idleTimeout);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosedAtTheIdleTimeout) {
  const serverOptions limits = timeoutOptions();
  start(limits);
  loopbackConnection client(port);
  auto began = clock_type::now();  // before the answer
  ASSERT_TRUE(client.send(buildRequest("GET", "/")));
  ASSERT_TRUE(client.readAnswer());
  // The longest time-out: no other would end the connection.
  EXPECT_TRUE(client.waitClosed(2 * limits.idleTimeout));
  EXPECT_GE(clock_type::now() - began, limits.idleTimeout);
}

TEST_F(ServerTest, AnswerThatCannotBeWrittenIsDroppedAtTheWriteTimeout) {
  start();
  loopbackConnection client(port);
  int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto sent = clock_type::now();
  ASSERT_TRUE(client.send(buildRequest("GET", "/huge")));
  // Not reading: the server's send stalls once the buffers are full. The
  // server lives in this process, so its descriptors show when it gives up.
  ASSERT_TRUE(eventually([&] { return !requests().empty(); }));
  const int during = socketCount();
  EXPECT_TRUE(eventually([&] { return socketCount() == during - 1; }));
  EXPECT_GE(clock_type::now() - sent, quickOptions().writeTimeout);
}

// Many clients at once, the thread-sanitizer run selects these by name.
class ServerConcurrency : public ServerTest {
 protected:
  // Each client thread makes kEach requests with its own targets, on one
  // kept-alive connection (even threads) or a new one per request (odd),
  // and counts every answer that is missing or not its own.
  void hammer(int clients, int each, std::atomic<int>& wrong, const std::atomic<bool>* stop) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::unique_ptr<loopbackConnection> kept;
        for (int r = 0; r < each && !(stop && stop->load()); ++r) {
          std::string target = "/c" + std::to_string(c) + "/r" + std::to_string(r);
          std::unique_ptr<loopbackConnection> fresh;
          if (c % 2 == 0 && !kept) {
            kept = std::make_unique<loopbackConnection>(port);
          }
          loopbackConnection& use =
              c % 2 == 0 ? *kept : *(fresh = std::make_unique<loopbackConnection>(port));
          auto answer = use.send(buildRequest("GET", target)) ? use.readAnswer(5s) : std::nullopt;
          if (!answer) {
            kept.reset();
            if (!stop) {
              ++wrong;
            }
            continue;
          }
          if (answer->status != 200 || answer->body != "GET " + target + " 0") {
            ++wrong;
          }
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
};

TEST_F(ServerConcurrency, BlockedHandlersHoldTheWorkersAndTheRestWaitInTheQueue) {
  serverOptions options = quickOptions();
  options.workerThreads = 4;
  start(options);
  const int threadsBefore = threadCount();
  constexpr int kBlocked = 40;
  std::vector<std::unique_ptr<loopbackConnection>> stuck;
  for (int i = 0; i < kBlocked; ++i) {
    stuck.push_back(std::make_unique<loopbackConnection>(port));
    ASSERT_TRUE(stuck.back()->send(buildRequest("GET", "/block")));
  }
  ASSERT_TRUE(release.waitForWaiters(4));
  // Four handlers wait at the gate on the four workers; the others are
  // queued, on no thread of their own.
  EXPECT_LE(threadCount(), threadsBefore + 4);
  EXPECT_EQ(requests().size(), 4u);
  // An answer that needs no worker still comes, while every worker waits.
  auto answer = testing::exchange(port, buildRequest("GET", "/now"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "now 0");
  EXPECT_EQ(release.passed(), 0);
  release.open();
  for (auto& each : stuck) {
    auto late = each->readAnswer();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "GET /block 0");
  }
  EXPECT_EQ(requests().size(), static_cast<std::size_t>(kBlocked));
}

TEST_F(ServerConcurrency, AFullQueueIsAnswered503AndTheServerGoesOn) {
  serverOptions options = quickOptions();
  options.workerThreads = 1;
  options.queueLimit = 2;
  start(options);
  std::vector<std::unique_ptr<loopbackConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<loopbackConnection>(port));
    ASSERT_TRUE(waiting.back()->send(buildRequest("GET", "/block")));
    if (i == 0) {
      ASSERT_TRUE(release.waitForWaiters(1));
    }
  }
  // One at the gate, two queued: the next finds no room.
  loopbackConnection refused(port);
  ASSERT_TRUE(refused.send(buildRequest("GET", "/one-more")));
  auto answer = refused.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(answer->body, "503 Service Unavailable");
  ASSERT_FALSE(answer->headers.empty());
  EXPECT_EQ(answer->headers[0], (std::pair<std::string, std::string>{"X-Fixed", "first"}));
  EXPECT_TRUE(refused.waitClosed(2s));
  release.open();
  for (auto& each : waiting) {
    auto late = each->readAnswer();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "GET /block 0");
  }
  auto after = testing::exchange(port, buildRequest("GET", "/one-more"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /one-more 0");
}

TEST_F(ServerConcurrency, WorkQueuedForAWorkerRunsEvenWithTheQueueFull) {
  serverOptions options = quickOptions();
  options.workerThreads = 1;
  options.queueLimit = 1;
  start(options);
  loopbackConnection blocked(port), queued(port);
  ASSERT_TRUE(blocked.send(buildRequest("GET", "/block")));
  ASSERT_TRUE(release.waitForWaiters(1));
  ASSERT_TRUE(queued.send(buildRequest("GET", "/queued")));
  // The probe is refused once the queued request has taken the one place.
  ASSERT_TRUE(eventually([&] {
    auto probe = testing::exchange(port, buildRequest("GET", "/probe"));
    return probe && probe->status == 503;
  }));
  std::atomic<bool> ran{false};
  server->runOnWorker([&ran] { ran = true; });
  release.open();
  ASSERT_TRUE(blocked.readAnswer());
  ASSERT_TRUE(queued.readAnswer());
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST_F(ServerConcurrency, ParallelKeptAliveAndNewConnectionsAllGetTheirOwnAnswers) {
  start();
  constexpr int kClients = 24;
  constexpr int kEach = 25;
  std::atomic<int> wrong{0};
  hammer(kClients, kEach, wrong, nullptr);
  EXPECT_EQ(wrong.load(), 0);
  // Every handler call went through the shared record under its lock.
  EXPECT_EQ(requests().size(), static_cast<std::size_t>(kClients * kEach));
}

TEST_F(ServerConcurrency, ShutdownInTheMiddleOfManyRequestsEndsCleanly) {
  start();
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::thread clients([&] { hammer(16, 1000, wrong, &stop); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && requests().size() < 100; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return requests().size() >= 100;
  }());
  server->shutdown(50ms);
  serving.join();
  EXPECT_TRUE(served.ok()) << served.error().text;
  // The test's own descriptor of the listener would keep queueing new
  // connections that nobody accepts any more.
  ::close(listenFd);
  listenFd = -1;
  // The answers under way and the shutdown deadline need the loop to go on.
  std::thread rest([this] { server->drain(); });
  stop = true;
  clients.join();
  rest.join();
  // Answers cut short by the shutdown are missing, never wrong.
  EXPECT_EQ(wrong.load(), 0);
}

// The socket at the other end of each connection must be the named
// account's; the test's own sockets are its uid's.
TEST_F(ServerTest, OnlyTheNamedAccountIsServed) {
  const struct {
    const char* name;
    uid_t account;
    bool served;
  } cases[] = {
      {"another_account", ::getuid() + 1, false},
      {"own_account", ::getuid(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverOptions options = quickOptions();
    options.onlyAccount = c.account;
    start(std::move(options));
    loopbackConnection client(port);
    ASSERT_TRUE(client.connected());
    (void)client.send(buildRequest("GET", "/hello"));
    auto answer = client.readAnswer(5s);
    if (c.served) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "GET /hello 0");
    } else {
      EXPECT_FALSE(answer);
      EXPECT_TRUE(client.waitClosed(5s));
      EXPECT_TRUE(requests().empty());
    }
    TearDown();
    server.reset();
    listenFd = -1;
  }
}

// Three connections at most: an idle connection that never sent a trusted
// request makes room for a new one, oldest first; the trusted one stays.
TEST_F(ServerTest, AtTheCapTheOldestUntrustedConnectionMakesRoom) {
  serverOptions options = quickOptions();
  options.headerTimeout = 10s;
  options.idleTimeout = 10s;
  options.connectionLimit = 3;
  options.trusted = [](const httpRequest& request) { return request.target == "/trusted"; };
  start(std::move(options));

  loopbackConnection trusted(port);
  ASSERT_TRUE(trusted.send(buildRequest("GET", "/trusted")));
  ASSERT_TRUE(trusted.readAnswer(5s));
  loopbackConnection first(port);
  ASSERT_TRUE(first.send(buildRequest("GET", "/untrusted")));
  ASSERT_TRUE(first.readAnswer(5s));
  loopbackConnection second(port);
  loopbackConnection third(port);
  EXPECT_TRUE(first.waitClosed(5s));
  ASSERT_TRUE(third.send(buildRequest("GET", "/third")));
  EXPECT_TRUE(third.readAnswer(5s));
  loopbackConnection fourth(port);
  EXPECT_TRUE(second.waitClosed(5s));
  ASSERT_TRUE(trusted.send(buildRequest("GET", "/again")));
  auto again = trusted.readAnswer(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /again 0");
}

// A queue of connections does not keep a connection already taken from
// its answer: the I/O thread turns to it after a batch of accepts, not only
// once the queue is empty, which a flood of connections may never let be.
TEST_F(ServerTest, AConnectionTakenIsServedBeforeTheWholeQueueIsTaken) {
  serverOptions options = quickOptions();
  options.headerTimeout = 10s;
  options.idleTimeout = 10s;
  // Both answered on the I/O thread: /hold-io holds it until the gate
  // opens; /sockets tells how many sockets the process has at that moment.
  options.immediate = [this](const httpRequest& request) -> std::optional<httpResponse> {
    httpResponse response;
    if (request.target == "/hold-io") {
      release.wait();
    } else if (request.target == "/sockets") {
      response.body = std::to_string(socketCount());
    } else {
      return std::nullopt;
    }
    return response;
  };
  start(std::move(options));
  loopbackConnection probe(port);
  ASSERT_TRUE(probe.send(buildRequest("GET", "/sockets")));
  ASSERT_TRUE(probe.readAnswer(5s));
  loopbackConnection holder(port);
  ASSERT_TRUE(holder.send(buildRequest("GET", "/hold-io")));
  ASSERT_TRUE(release.waitForWaiters(1));

  // While the I/O thread is held: a queue of connections, then the
  // probe's request, both ready for it when it comes back.
  constexpr int kQueued = 100;
  std::vector<std::unique_ptr<loopbackConnection>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<loopbackConnection>(port));
    ASSERT_TRUE(queued.back()->connected());
  }
  ASSERT_TRUE(probe.send(buildRequest("GET", "/sockets")));
  const int beforeAccepts = socketCount();
  release.open();
  ASSERT_TRUE(holder.readAnswer(5s));
  auto answer = probe.readAnswer(5s);
  ASSERT_TRUE(answer);
  const int acceptedFirst = std::atoi(answer->body.c_str()) - beforeAccepts;
  EXPECT_GE(acceptedFirst, 0);
  EXPECT_LT(acceptedFirst, kQueued);
}

TEST_F(ServerTest, WhenEveryConnectionIsTrustedTheNewOneIsClosed) {
  serverOptions options = quickOptions();
  options.headerTimeout = 10s;
  options.idleTimeout = 10s;
  options.connectionLimit = 2;
  options.trusted = [](const httpRequest&) { return true; };
  start(std::move(options));
  std::vector<std::unique_ptr<loopbackConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<loopbackConnection>(port));
    ASSERT_TRUE(held.back()->send(buildRequest("GET", "/mine")));
    ASSERT_TRUE(held.back()->readAnswer(5s));
  }
  loopbackConnection late(port);
  EXPECT_TRUE(late.waitClosed(5s));
  for (auto& each : held) {
    ASSERT_TRUE(each->send(buildRequest("GET", "/still")));
    EXPECT_TRUE(each->readAnswer(5s));
  }
}

TEST_F(ServerTest, AForbiddenAnswerEndsItsConnection) {
  serverOptions options = quickOptions();
  options.idleTimeout = 10s;
  start(std::move(options));
  loopbackConnection client(port);
  ASSERT_TRUE(client.send(buildRequest("GET", "/forbidden") + buildRequest("GET", "/next")));
  auto answer = client.readAnswer(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->headerOr("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(5s));
  EXPECT_EQ(requests().size(), 1u);
}

// Two unfinished headers of 6000 bytes pass a budget of 10000 together: the
// one whose connection came first goes, the other is served.
TEST_F(ServerTest, UnfinishedHeadersShareOneBudget) {
  serverOptions options = quickOptions();
  options.headerTimeout = 10s;
  options.requestTimeout = 10s;
  options.headerBudget = 10000;
  start(std::move(options));
  const std::string full = requestOfHeaderSize(6004);
  const std::string unfinished = full.substr(0, full.size() - 4);
  loopbackConnection older(port);
  loopbackConnection newer(port);
  ASSERT_TRUE(older.send(unfinished));
  ASSERT_TRUE(newer.send(unfinished));
  EXPECT_TRUE(older.waitClosed(5s));
  ASSERT_TRUE(newer.send("\r\n\r\n"));
  auto answer = newer.readAnswer(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, AcceptedSocketsAreCloseOnExec) {
  start();
  auto answer = testing::exchange(port, buildRequest("GET", "/fds"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "");
}

TEST_F(ServerTest, ShutdownClosesIdleAndListenerAtOnceAndLetsActiveFinish) {
  start();
  loopbackConnection idle(port);
  ASSERT_TRUE(idle.send(buildRequest("GET", "/")));
  ASSERT_TRUE(idle.readAnswer());
  loopbackConnection active(port);
  ASSERT_TRUE(active.send(buildRequest("GET", "/block")));
  ASSERT_TRUE(release.waitForWaiters(1));

  // "At once" is well before the deadline, which would end both anyway.
  constexpr auto kDeadline = 6s;
  auto began = clock_type::now();
  server->shutdown(kDeadline);
  EXPECT_TRUE(idle.waitClosed(kDeadline));
  EXPECT_TRUE(eventually([&] { return serveEnded.load(); }));
  EXPECT_TRUE(served.ok());
  EXPECT_LT(clock_type::now() - began, kDeadline);
  release.open();

  // The rest of the shutdown runs while someone runs the loop.
  serving.join();
  std::thread rest([this] { server->drain(); });
  auto answer = active.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /block 0");
  EXPECT_EQ(answer->headerOr("Connection"), "close");
  EXPECT_TRUE(active.waitClosed(1s));

  // Nothing is accepted any more: the kernel may queue the connection on the
  // test's own descriptor, but no answer comes.
  loopbackConnection late(port);
  if (late.connected()) {
    late.send(buildRequest("GET", "/late"));
    EXPECT_FALSE(late.readAnswer(300ms));
  }
  rest.join();
  server.reset();
}

TEST_F(ServerTest, ShutdownDeadlineEndsRequestsStillRunning) {
  start();
  loopbackConnection stuck(port);
  ASSERT_TRUE(stuck.send(buildRequest("GET", "/block")));
  ASSERT_TRUE(release.waitForWaiters(1));
  constexpr auto kDeadline = 300ms;
  auto began = clock_type::now();
  server->shutdown(kDeadline);
  serving.join();
  std::thread rest([this] { server->drain(); });
  EXPECT_TRUE(stuck.waitClosed(5s));
  EXPECT_GE(clock_type::now() - began, kDeadline);
  // Ended by the deadline, while its handler still waited.
  EXPECT_EQ(release.passed(), 0);
  release.open();
  rest.join();
  server.reset();
}

TEST(ServerLifetime, AnAnswerFinishedAfterTheLoopHasEndedLeavesNothingBehind) {
  int listenFd = tormel::testing::loopbackListener();
  ASSERT_GE(listenFd, 0);
  // The handler function belongs to the server: it goes when the server goes.
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  gate release;
  auto made = localServer::create(
      listenFd,
      [marker, &release](const httpRequest&) {
        release.wait();
        httpResponse response;
        response.body = "late";
        return response;
      },
      quickOptions());
  marker.reset();
  ASSERT_TRUE(made.ok()) << made.error().text;
  std::shared_ptr<localServer> server = std::move(made).value();
  std::thread serving([&] { (void)server->serve(); });
  loopbackConnection stuck(server->port());
  ASSERT_TRUE(stuck.send(buildRequest("GET", "/")));
  ASSERT_TRUE(release.waitForWaiters(1));
  server->shutdown(0ms);
  serving.join();
  server->drain();
  // The answer now comes when nobody runs the loop any more.
  release.open();
  server.reset();
  bool freed = false;
  for (int i = 0; i < 400 && !freed; ++i) {
    std::this_thread::sleep_for(5ms);
    freed = watch.expired();
  }
  EXPECT_TRUE(freed);
  ::close(listenFd);
}

TEST_F(ServerTest, TicksComeAtWholeMultiplesOfThePeriodOnTheIoThread) {
  start();
  std::mutex mu;
  struct tickSeen {
    clock_type::time_point scheduled;
    clock_type::time_point called;
    std::thread::id thread;
  };
  std::vector<tickSeen> ticks;
  clock_type::time_point heldUntil;
  server->shutdown(10s);  // only to stop accepting; the ticks go on
  serving.join();
  constexpr auto kPeriod = 200ms;
  constexpr auto kHold = 540ms;
  auto origin = clock_type::now();
  server->startTicks(origin, kPeriod, [&](clock_type::time_point scheduled) {
    std::lock_guard lock(mu);
    ticks.push_back({scheduled, clock_type::now(), std::this_thread::get_id()});
    if (ticks.size() == 1) {
      // Hold the loop past the next two ticks.
      std::this_thread::sleep_for(kHold);
      heldUntil = clock_type::now();
    }
    if (ticks.size() == 4) {
      server->stopTicks();
    }
  });
  std::thread loop([this] { server->drain(); });
  auto loopId = loop.get_id();
  loop.join();
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0].scheduled, origin + kPeriod);
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    SCOPED_TRACE(k);
    // A whole multiple of the period from the start, never early.
    EXPECT_EQ((ticks[k].scheduled - origin) % kPeriod, clock_type::duration::zero());
    EXPECT_GE(ticks[k].called, ticks[k].scheduled);
    EXPECT_EQ(ticks[k].thread, loopId);
    if (k > 0) {
      EXPECT_GT(ticks[k].scheduled, ticks[k - 1].scheduled);
      // The next tick is armed before the call: the first multiple after
      // that, or the one after the previous tick when that comes later.
      EXPECT_LE(ticks[k].scheduled,
                std::max(ticks[k - 1].scheduled, ticks[k - 1].called) + kPeriod);
    }
  }
  // The ticks missed while the loop was held come as one late tick: the
  // one after it is due after the hold, from the start, not from the hold.
  EXPECT_GE(ticks[1].called, heldUntil);
  EXPECT_GT(ticks[2].scheduled, heldUntil);
  server.reset();
}

TEST_F(ServerTest, FirstSignalIsDeliveredOnceAndStoppingRestoresTheDefault) {
  start();
  std::atomic<int> delivered{0};
  std::atomic<int> number{0};
  // Registered from the test thread while the loop runs elsewhere would be a
  // race; stop the loop first, as the agent registers before serving.
  server->shutdown(0ms);
  serving.join();
  ASSERT_TRUE(server
                  ->watchSignals({SIGUSR1, SIGUSR2},
                                 [&](int which) {
                                   number = which;
                                   ++delivered;
                                 })
                  .ok());
  ::raise(SIGUSR2);
  ::raise(SIGUSR1);
  server->drain();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(number, SIGUSR2);
  server->stopSignals();
  struct sigaction now {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  server.reset();
}

}  // namespace
}  // namespace tormel::httpserver
