/*
 * Runs the collector's HTTP server on real loopback sockets and checks its answers, its limits and
 * timeouts, and what it passes to the request handler. The fixture starts the server with a
 * recorder as its handler; a test sends built requests or raw bytes, reads the answer, then looks
 * at what the recorder saw. The recorder either answers at once with a preset answer or queues the
 * completions, which a test then takes and calls when and from whichever thread it likes. Server
 * threads and tests share the recorder's state under one mutex. Presets, and the switch to
 * holding, take effect for requests that arrive after them.
 */
#include "server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "timing.h"

namespace tormel::collector {
namespace {

using namespace std::chrono_literals;
using testing::buildRequest;
using testing::httpAnswer;
using testing::loopbackConnection;

// A well-formed report for tests where the body's content does not matter. The recorder does not
// parse it, so other tests post bodies that are not JSON at all.
const std::string kReport =
    R"({"device_id":"0123456789abcdef0123456789abcdef","total_bytes":8,"available_bytes":4,)"
    R"("reported_at":"2026-01-02T03:04:05Z"})";

// Keeps every request the handler got, and the completions it was asked
// to call; answers at once unless told to hold them.
class recordingHandler {
 public:
  // The returned function keeps a bare pointer to this recorder, so the recorder must outlive the
  // server that calls it.
  requestHandler handler() {
    return [this](requestInfo info, completion done) {
      std::unique_lock lock(mu_);
      // Recorded before the answer is given, so a test that has read its answer finds the request
      // in seen().
      seen_.push_back(info);
      if (hold_) {
        // Queued under the same lock as the entry in seen_. When answers are held from the first
        // request on, the nth completion therefore belongs to the nth request seen.
        held_.push_back(std::move(done));
        changed_.notify_all();
        return;
      }
      // Copied under the lock but handed over after it is released, so whatever the completion
      // runs cannot block on this mutex or keep other handler calls waiting.
      answer made = answer_;
      lock.unlock();
      done(std::move(made));
    };
  }

  // Stays in force for later requests until replaced. Without it the handler gives a default-made
  // answer, which reaches the client as 204.
  void answerWith(answer made) {
    std::lock_guard lock(mu_);
    answer_ = std::move(made);
  }
  // There is no way back within a test: from here on the preset answer is unused and each request
  // waits for its completion to be taken and called.
  void holdAnswers() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }

  // The next completion held, once the handler has been given it.
  completion nextHeld(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a completion queued before this call is returned
    // at once and its earlier notification does not matter.
    changed_.wait_for(lock, wait, [this] { return !held_.empty(); });
    // On timeout the caller gets an empty completion, which tests as false and must not be called.
    if (held_.empty()) {
      return {};
    }
    completion done = std::move(held_.front());
    held_.pop_front();
    return done;
  }

  // A copy, so callers can index it without the lock; it does not follow later requests and has to
  // be fetched again to see them.
  std::vector<requestInfo> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Not cleared during a test, so an index counts requests from the start of that test.
  std::vector<requestInfo> seen_;
  std::deque<completion> held_;
  answer answer_;
  bool hold_ = false;
};

class CollectorServer : public ::testing::Test {
 protected:
  void start(serverOptions options = {}) {
    // Overrides whatever the test set, so every server started through here has two threads.
    options.threads = 2;
    auto started = reportServer::start(std::move(options), handler_.handler());
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started).value();
  }

  std::optional<httpAnswer> exchange(const std::string& request) {
    return testing::exchange(server_->port(), request);
  }

  std::string postReport(const std::string& body = kReport,
                         const std::string& contentType = "application/json") {
    return buildRequest("POST", "/api/ram/report", {{"Content-Type", contentType}}, body);
  }

  recordingHandler handler_;
  // Declared after handler_ so that it is destroyed first: the server's callback points into
  // handler_.
  std::unique_ptr<reportServer> server_;
};

// The cases where completions come from other threads, for the
// ThreadSanitizer run.
class CollectorServerConcurrency : public CollectorServer {};

// The rows also fix the order of the checks. A wrong method on the report path gives 405 even with
// no content type, so 415 is left for a POST to that path. The path is compared without its query
// and without decoding: %72 is "r", yet the encoded path gets 404. The media type is compared
// without regard to case or parameters, but as a whole word, so application/jsonp does not pass.
TEST_F(CollectorServer, RoutesByPathMethodAndContentType) {
  answer fromHandler;
  fromHandler.status = 200;
  fromHandler.headers = {{"Content-Type", "text/plain"}};
  fromHandler.body = "from the handler";
  handler_.answerWith(fromHandler);
  start();

  struct routeCase {
    std::string name;
    std::string request;
    int status;
    bool reachesHandler;
  };
  const std::vector<routeCase> cases = {
      {"report", postReport(), 200, true},
      {"report with charset", postReport(kReport, "application/json; charset=utf-8"), 200, true},
      {"report in capitals", postReport(kReport, "Application/JSON"), 200, true},
      {"report with a query",
       buildRequest("POST", "/api/ram/report?x=1", {{"Content-Type", "application/json"}}, kReport),
       200, true},
      {"read side", buildRequest("GET", "/api/summary?days=3"), 200, true},
      {"page", buildRequest("GET", "/"), 200, true},
      {"no content type", buildRequest("POST", "/api/ram/report", {}, kReport), 415, false},
      {"text", postReport(kReport, "text/plain"), 415, false},
      {"json look-alike", postReport(kReport, "application/jsonp"), 415, false},
      {"two content types",
       buildRequest("POST", "/api/ram/report",
                    {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}},
                    kReport),
       415, false},
      {"GET of the report route", buildRequest("GET", "/api/ram/report"), 405, false},
      {"PUT of the report route",
       buildRequest("PUT", "/api/ram/report", {{"Content-Type", "application/json"}}, kReport), 405,
       false},
      {"POST elsewhere",
       buildRequest("POST", "/api/ram/reports", {{"Content-Type", "application/json"}}, kReport),
       404, false},
      {"encoded report path",
       buildRequest("POST", "/api/ram/%72eport", {{"Content-Type", "application/json"}}, kReport),
       404, false},
      {"DELETE of a read path", buildRequest("DELETE", "/metrics"), 405, false},
      {"POST of the page",
       buildRequest("POST", "/", {{"Content-Type", "application/json"}}, kReport), 405, false},
      {"PUT of the summary", buildRequest("PUT", "/api/summary.csv"), 405, false},
      {"DELETE elsewhere", buildRequest("DELETE", "/metrics/x"), 404, false},
      {"asterisk", buildRequest("OPTIONS", "*"), 400, false},
      {"absolute form",
       buildRequest("POST", "http://127.0.0.1/api/ram/report",
                    {{"Content-Type", "application/json"}}, kReport),
       400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder keeps the requests of earlier rows, so each row checks the growth of the list:
    // by one if the handler is reached, by none if the server answers itself.
    std::size_t before = handler_.seen().size();
    auto got = exchange(c.request);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(handler_.seen().size(), before + (c.reachesHandler ? 1 : 0));
    if (c.status == 405) {
      // The report route takes POST alone, the read paths GET and HEAD.
      EXPECT_EQ(got->headerOr("Allow"),
                c.request.find(" /api/ram/report") != std::string::npos ? "POST" : "GET, HEAD");
    }
    if (!c.reachesHandler) {
      // The server's own answers say what is wrong and nothing of why.
      EXPECT_EQ(got->headerOr("Content-Type"), "application/json");
      EXPECT_TRUE(got->body.starts_with("{\"error\": \"")) << got->body;
    }
    // Expected on the handler's answers and on the server's own refusals alike.
    EXPECT_EQ(got->headerOr("Server"), "ram-tormel-collector");
    EXPECT_TRUE(got->header("Date") != nullptr);
  }
}

TEST_F(CollectorServer, HandlerSeesTheRequestAsSent) {
  start();
  // The two forwarding fields differ in case and must arrive as one list, joined in the order
  // sent. The target keeps its query, although routing ignores it.
  auto got = exchange(buildRequest("POST", "/api/ram/report?from=test",
                                   {{"Content-Type", "application/json"},
                                    {"X-Forwarded-For", "192.0.2.1"},
                                    {"x-forwarded-for", "198.51.100.7, 10.0.0.1"},
                                    {"Authorization", "Bearer abc"}},
                                   kReport));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 204);
  auto seen = handler_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peerAddress, "127.0.0.1");
  EXPECT_EQ(seen[0].forwardedFor, "192.0.2.1, 198.51.100.7, 10.0.0.1");
  EXPECT_EQ(seen[0].target, "/api/ram/report?from=test");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, kReport);
  EXPECT_EQ(seen[0].authorization, "Bearer abc");

  ASSERT_TRUE(exchange(buildRequest("GET", "/metrics")).has_value());
  seen = handler_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // A field that was not sent is an empty optional, which the handler can tell apart from a field
  // sent with an empty value.
  EXPECT_FALSE(seen[1].forwardedFor.has_value());
  EXPECT_FALSE(seen[1].authorization.has_value());
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(CollectorServer, AnswersCarryTheHandlersFieldsButNotFraming) {
  answer busy;
  busy.status = 503;
  // The server must frame the answer itself. The body is 33 bytes, so a client that believed the
  // 999 would wait for 966 more. The value with a line break in it would read as a separate
  // Set-Cookie field if written as it stands, so that field has to be left out whole.
  busy.headers = {{"Retry-After", "7"},
                  {"Content-Type", "application/json"},
                  {"Content-Length", "999"},
                  {"Connection", "close"},
                  {"Server", "something else"},
                  {"X-Injected", "a\r\nSet-Cookie: b"},
                  {"Bad Name", "x"}};
  busy.body = R"({"error": "database unavailable"})";
  handler_.answerWith(busy);
  start();

  // One connection for both requests: the second exchange below is what shows that the server did
  // not act on the handler's Connection field.
  loopbackConnection connection(server_->port());
  ASSERT_TRUE(connection.send(postReport()));
  auto got = connection.readAnswer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->headerOr("Retry-After"), "7");
  EXPECT_EQ(got->headerOr("Content-Length"), std::to_string(busy.body.size()));
  EXPECT_EQ(got->headerOr("Server"), "ram-tormel-collector");
  EXPECT_EQ(got->header("X-Injected"), nullptr);
  EXPECT_EQ(got->header("Set-Cookie"), nullptr);
  EXPECT_EQ(got->body, busy.body);
  // The handler's Connection field does not end the connection.
  ASSERT_TRUE(connection.send(postReport()));
  ASSERT_TRUE(connection.readAnswer().has_value());
}

TEST_F(CollectorServer, StatusThatIsNotFinalBecomesInternalError) {
  start();
  // Values that cannot end an exchange: 100 and 101 are interim, and the rest lie outside the
  // range of HTTP statuses. A client sent a bare 100 would go on waiting for the real answer.
  for (int status : {0, 100, 101, 42, 600, -1}) {
    SCOPED_TRACE(status);
    answer odd;
    odd.status = status;
    odd.body = "secret detail";
    handler_.answerWith(odd);
    auto got = exchange(postReport());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 500);
    // The handler's body is dropped along with its status, so its text does not reach the client.
    EXPECT_EQ(got->body.find("secret"), std::string::npos);
  }
}

TEST_F(CollectorServer, HeadGetsTheLengthWithoutTheBody) {
  answer page;
  page.status = 200;
  page.body = "<html>fleet</html>";
  handler_.answerWith(page);
  start();
  loopbackConnection connection(server_->port());
  ASSERT_TRUE(connection.send(buildRequest("HEAD", "/")));
  auto got = connection.readAnswer(10s, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  // The field says 18, the length a GET would deliver, though no body byte follows.
  EXPECT_EQ(got->headerOr("Content-Length"), std::to_string(page.body.size()));
  // The server turns HEAD into GET before the handler sees it, so a handler needs no case for
  // HEAD.
  EXPECT_EQ(handler_.seen().at(0).method, "GET");
  // Nothing of a body came before the next answer.
  ASSERT_TRUE(connection.send(buildRequest("GET", "/")));
  auto next = connection.readAnswer();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, page.body);
}

TEST_F(CollectorServer, BodiesAreHeldToFourKiB) {
  start();
  {
    SCOPED_TRACE("exactly 4 KiB");
    // The limit is inclusive: 4096 bytes still reach the handler, while the 4097 declared below
    // are refused.
    auto got = exchange(postReport(std::string(4096, 'x')));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 204);
    EXPECT_EQ(handler_.seen().back().body.size(), 4096u);
  }
  // Ends without the blank line, so that each case can add its own framing field and then close
  // the header.
  const std::string reportHead =
      "POST /api/ram/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // The chunk size bb8 is hexadecimal for 3000. One such chunk fits and two make 6000, past 4096,
  // so the limit has to be applied to the running sum. No final chunk is sent: the refusal must
  // come without it.
  const std::string chunk(3000, 'y');
  struct tooLarge {
    std::string name;
    std::string bytes;
  };
  // The last case is a GET of the page, which shows that the limit holds outside the report route
  // too.
  for (const auto& c : std::vector<tooLarge>{
           // Answered before a byte of the body is sent: nothing of it is waited for.
           {"declared past it", reportHead + "Content-Length: 4097\r\n\r\n"},
           {"chunked past it", reportHead + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + chunk +
                                   "\r\nbb8\r\n" + chunk + "\r\n"},
           {"a huge length on another route",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    loopbackConnection connection(server_->port());
    ASSERT_TRUE(connection.send(c.bytes));
    auto got = connection.readAnswer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 413);
    // The unread rest of the body would otherwise be taken for the start of the next request on
    // this connection.
    EXPECT_EQ(got->headerOr("Connection"), "close");
    EXPECT_TRUE(connection.waitClosed(10s));
  }
  // The one request is the body of exactly 4 KiB; none of the refused ones was passed on.
  EXPECT_EQ(handler_.seen().size(), 1u);
}

TEST_F(CollectorServer, HeaderPastTheSharedLimitIsRefused) {
  start();
  loopbackConnection connection(server_->port());
  // The filler alone is as long as the limit, so the request line and the field names take the
  // header past it.
  std::string filler(httplimits::kHeaderBytes, 'a');
  ASSERT_TRUE(
      connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + filler + "\r\n\r\n"));
  auto got = connection.readAnswer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 431);
  EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(CollectorServer, MalformedRequestIsRefusedAndClosed) {
  start();
  // Left open for each case's framing field. With lengths 5 and 6 both given, one reader would
  // take "12345" as the whole body while another waited for a sixth byte.
  const std::string reportHead =
      "POST /api/ram/report HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // Each a way to make two servers in a row read different requests from
  // the same bytes; none may reach the handler.
  for (const std::string& bytes : std::vector<std::string>{
           "NOT HTTP AT ALL\r\n\r\n",
           reportHead + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n12345",
           reportHead + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           reportHead + "Transfer-Encoding: gzip\r\n\r\n12345",
           reportHead + "Content-Length: -5\r\n\r\n",
           reportHead + "Content-Length : 5\r\n\r\n12345",
           "POST /api/ram/report HTTP/2.0\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       }) {
    SCOPED_TRACE(bytes);
    loopbackConnection connection(server_->port());
    ASSERT_TRUE(connection.send(bytes));
    auto got = connection.readAnswer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 400);
    // Once the framing is in doubt there is no telling where the next request starts, so the
    // connection cannot be reused.
    EXPECT_TRUE(connection.waitClosed(10s));
  }
  EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(CollectorServer, KeepsConnectionsAliveUntilAskedToClose) {
  start();
  loopbackConnection connection(server_->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send(postReport()));
    auto got = connection.readAnswer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 204);
  }
  // Two requests in one send are answered in order.
  ASSERT_TRUE(connection.send(buildRequest("GET", "/a") + postReport()));
  auto first = connection.readAnswer();
  auto second = connection.readAnswer();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The three reports above took places 0 to 2, so the pair sent together is at 3 and 4. The GET
  // of /a also shows that an unlisted path is passed to the handler on GET, where other methods
  // get 404.
  EXPECT_EQ(handler_.seen().at(3).target, "/a");
  EXPECT_EQ(handler_.seen().at(4).target, "/api/ram/report");

  ASSERT_TRUE(connection.send(
      buildRequest("POST", "/api/ram/report",
                   {{"Content-Type", "application/json"}, {"Connection", "close"}}, kReport)));
  auto last = connection.readAnswer();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->headerOr("Connection"), "close");
  EXPECT_TRUE(connection.waitClosed(10s));
}

TEST_F(CollectorServer, SlowOrIdleConnectionsAreClosed) {
  serverOptions options;
  // Short limits keep the test quick. The 20 s waits below are upper bounds and do not check how
  // soon the close comes.
  options.headerTimeout = 300ms;
  options.idleTimeout = 300ms;
  options.requestTimeout = 600ms;
  start(options);
  {
    SCOPED_TRACE("a body that never ends");
    loopbackConnection connection(server_->port());
    // The ten bytes cut off are the end of the body, so the header is complete and the server is
    // left waiting for the body alone.
    ASSERT_TRUE(connection.send(postReport().substr(0, postReport().size() - 10)));
    EXPECT_TRUE(connection.waitClosed(20s));
  }
  {
    SCOPED_TRACE("a header that never ends");
    loopbackConnection connection(server_->port());
    ASSERT_TRUE(connection.send("POST /api/ram/report HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(connection.waitClosed(20s));
  }
  {
    SCOPED_TRACE("a header sent a byte at a time, too slowly");
    loopbackConnection connection(server_->port());
    bool closed = false;
    for (char c : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaa")) {
      // The close can show in either place: as a failed send, or during the 100 ms pause after a
      // byte. Each pause is well inside the 300 ms limit, so no single gap between bytes is long
      // enough to reach it.
      if (!connection.send(std::string(1, c)) || connection.waitClosed(100ms)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed || connection.waitClosed(20s));
  }
  {
    SCOPED_TRACE("kept alive and idle");
    loopbackConnection connection(server_->port());
    ASSERT_TRUE(connection.send(postReport()));
    ASSERT_TRUE(connection.readAnswer().has_value());
    EXPECT_TRUE(connection.waitClosed(20s));
  }
  // The kept-alive case sent the one complete request; the unfinished ones must not reach the
  // handler.
  EXPECT_EQ(handler_.seen().size(), 1u);
}

TEST_F(CollectorServerConcurrency, LateCompletionFromAnotherThreadWhileOthersAreServed) {
  // Set before the server starts, so that the very first request is held.
  handler_.holdAnswers();
  start();
  loopbackConnection waiting(server_->port());
  ASSERT_TRUE(waiting.send(postReport()));
  // Returns once the handler has the request, and takes its completion off the queue, so the next
  // call can only yield that of a later request.
  completion held = handler_.nextHeld();
  ASSERT_TRUE(held);

  // Another connection is served meanwhile; its answer is held too and
  // given at once here.
  loopbackConnection other(server_->port());
  ASSERT_TRUE(other.send(buildRequest("GET", "/api/summary")));
  completion second = handler_.nextHeld();
  ASSERT_TRUE(second);
  answer ok;
  ok.status = 200;
  ok.body = "{}";
  second(ok);
  auto otherAnswer = other.readAnswer();
  ASSERT_TRUE(otherAnswer.has_value());
  EXPECT_EQ(otherAnswer->status, 200);

  // The first is still waiting, until a writer's thread answers.
  EXPECT_FALSE(waiting.readAnswer(200ms).has_value());
  // The completion is captured by copy, so the thread owns what it calls. The delay makes it
  // likely that the test is already blocked in readAnswer when the answer comes.
  std::thread writer([held] {
    std::this_thread::sleep_for(300ms);
    held(answer{});
    // A second call is ignored.
    answer again;
    // Differs from the 204 given first and the 200 expected later, so this answer would be noticed
    // if it were sent in place of either.
    again.status = 400;
    held(again);
  });
  auto got = waiting.readAnswer();
  // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 204);
  // The connection goes on, and the ignored second call left nothing behind.
  ASSERT_TRUE(waiting.send(buildRequest("GET", "/")));
  completion third = handler_.nextHeld();
  ASSERT_TRUE(third);
  third(ok);
  auto after = waiting.readAnswer();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

TEST_F(CollectorServerConcurrency, CompletionAfterTheConnectionOrServerWentIsIgnored) {
  handler_.holdAnswers();
  start();
  completion orphan;
  {
    loopbackConnection gone(server_->port());
    ASSERT_TRUE(gone.send(postReport()));
    orphan = handler_.nextHeld();
    ASSERT_TRUE(orphan);
  }
  // The client hung up at the end of the block while its answer was still owed, so this completion
  // has no connection left to write to.
  orphan(answer{});
  loopbackConnection waiting(server_->port());
  ASSERT_TRUE(waiting.send(postReport()));
  completion afterStop = handler_.nextHeld();
  ASSERT_TRUE(afterStop);
  // Destroys the server while a completion is outstanding; calling that completion afterwards must
  // touch nothing the server owned.
  server_.reset();
  afterStop(answer{});
  EXPECT_TRUE(waiting.waitClosed(10s));
}

TEST_F(CollectorServerConcurrency, ManyClientsAnsweredByAWriterThreadEachGetTheirOwn) {
  handler_.holdAnswers();
  start();
  // The writer: answers each request with its own body, in turns of
  // whatever has come, as a batch writer does after its commit.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::size_t answered = 0;
    while (!stop) {
      // A short wait, so that the loop looks at the stop flag again soon after the last request.
      completion done = handler_.nextHeld(50ms);
      if (!done) {
        continue;
      }
      answer echo;
      echo.status = 200;
      // The counter pairs each completion with its request. This holds because the recorder adds
      // to both lists under one lock and this thread is the only one taking completions.
      echo.body = handler_.seen().at(answered++).body;
      done(std::move(echo));
    }
  });
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      std::optional<loopbackConnection> kept;
      for (int i = 0; i < kRequests; ++i) {
        // Half of the clients keep their connection, half make one each time.
        if (!kept || client % 2 == 0) {
          // Even-numbered clients come here on every turn, odd ones on their first. Replacing the
          // value destroys the old connection before the new one is made.
          kept.emplace(server_->port());
        }
        // Unique to the request, such as "3/17", so an answer delivered to the wrong client or out
        // of turn does not match.
        std::string body = std::to_string(client) + "/" + std::to_string(i);
        if (!kept->send(postReport(body))) {
          // Failures inside the threads are not reported here; they leave the total below the
          // expected 8 * 40 = 320.
          continue;
        }
        auto got = kept->readAnswer();
        if (got && got->status == 200 && got->body == body) {
          ++right;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  // Set after the clients have finished, since a writer stopped earlier would leave some of them
  // without an answer.
  stop = true;
  writer.join();
  EXPECT_EQ(right.load(), kClients * kRequests);
}

TEST_F(CollectorServer, UnfinishedHeadersShareOneBudget) {
  serverOptions options;
  // 10240 bytes. Each partial header below is 6144 bytes of filler and 43 of the rest, 6187 in
  // all: one fits, while two need 12374.
  options.headerBudget = 10 << 10;
  start(options);
  // Each fits alone, the two together do not: whichever the server reads
  // past the budget is closed, and the other is served.
  const std::string partHeader =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(6 << 10, 'a');
  loopbackConnection first(server_->port());
  loopbackConnection second(server_->port());
  ASSERT_TRUE(first.send(partHeader));
  ASSERT_TRUE(second.send(partHeader));
  loopbackConnection* left = nullptr;
  // Which of the two is closed is not fixed, so both are polled in turn, 50 ms each, for about 20
  // s at most.
  for (int turn = 0; turn < 200 && left == nullptr; ++turn) {
    if (first.waitClosed(50ms)) {
      left = &second;
    } else if (second.waitClosed(50ms)) {
      left = &first;
    }
  }
  ASSERT_NE(left, nullptr);
  // Ends the filler line and then the header, which makes the request complete.
  ASSERT_TRUE(left->send("\r\n\r\n"));
  auto got = left->readAnswer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 204);
}

TEST_F(CollectorServer, ExpectContinueGetsTheInterimAnswer) {
  start();
  loopbackConnection connection(server_->port());
  ASSERT_TRUE(
      connection.send("POST /api/ram/report HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                      "Content-Length: " +
                      std::to_string(kReport.size()) + "\r\n\r\n"));
  // No final answer comes before the body.
  EXPECT_FALSE(connection.readAnswer(300ms).has_value());
  // The interim answer was collected by the readAnswer call above, which still returned nothing
  // because a 100 is not a final answer.
  ASSERT_EQ(connection.interim().size(), 1u);
  EXPECT_EQ(connection.interim()[0], "HTTP/1.1 100 Continue");
  ASSERT_TRUE(connection.send(kReport));
  auto got = connection.readAnswer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(handler_.seen().at(0).body, kReport);
}

TEST_F(CollectorServer, PeerAddressOfAnIpv6Client) {
  serverOptions options;
  options.address = "::1";
  // Does not go through start(), which would fail the test where the address cannot be bound; such
  // a machine has to skip it.
  auto started = reportServer::start(options, handler_.handler());
  if (!started.ok()) {
    GTEST_SKIP() << "no IPv6 loopback here: " << started.error().text;
  }
  server_ = std::move(started).value();
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(server_->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Asking for the close lets the read below finish: with MSG_WAITALL, recv waits until all 512
  // bytes are filled or the peer closes.
  std::string request = buildRequest("GET", "/", {{"Connection", "close"}});
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char answerBytes[512];
  ssize_t got = ::recv(fd, answerBytes, sizeof answerBytes, MSG_WAITALL);
  ::close(fd);
  // Twelve bytes hold the version, a space and the status. The buffer has no terminating zero,
  // hence the explicit length in the next check.
  ASSERT_GT(got, 12);
  EXPECT_EQ(std::string(answerBytes, 12), "HTTP/1.1 204");
  ASSERT_EQ(handler_.seen().size(), 1u);
  EXPECT_EQ(handler_.seen()[0].peerAddress, "::1");
}

TEST_F(CollectorServer, NoAnswerInTimeIsServiceUnavailable) {
  handler_.holdAnswers();
  serverOptions options;
  options.answerTimeout = 200ms;
  start(options);
  loopbackConnection connection(server_->port());
  ASSERT_TRUE(connection.send(postReport()));
  // Kept without being called until the server has given up on it and closed the connection; the
  // call at the end must then have no effect.
  completion late = handler_.nextHeld();
  auto got = connection.readAnswer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 503);
  EXPECT_FALSE(got->headerOr("Retry-After").empty());
  EXPECT_TRUE(connection.waitClosed(10s));
  late(answer{});
}

TEST_F(CollectorServer, ConnectionsPastTheCapAreClosed) {
  serverOptions options;
  options.connectionLimit = 2;
  start(options);
  loopbackConnection first(server_->port());
  // Optional, so that the connection can be dropped midway to free its place.
  std::optional<loopbackConnection> second(std::in_place, server_->port());
  // Both are served, so both are counted before the third comes.
  for (auto* connection : {&first, &*second}) {
    ASSERT_TRUE(connection->send(buildRequest("GET", "/")));
    ASSERT_TRUE(connection->readAnswer().has_value());
  }
  loopbackConnection third(server_->port());
  // Nothing is sent on this connection: the server has to close it for being one too many, without
  // waiting for a request.
  EXPECT_TRUE(third.waitClosed(10s));
  // Read before the retries at the end, which may be refused as well and raise the count.
  EXPECT_EQ(server_->counters().refusedConnections, 1u);
  // The two still work, and a place freed is taken again.
  ASSERT_TRUE(first.send(buildRequest("GET", "/")));
  EXPECT_TRUE(first.readAnswer().has_value());
  second.reset();
  // The server may not have let go of the closed one yet.
  EXPECT_TRUE(
      testing::eventually([&] { return exchange(buildRequest("GET", "/")).has_value(); }, 10s));
}

TEST_F(CollectorServer, StartRefusesWhatItCannotServe) {
  serverOptions badAddress;
  // A host name is refused: the address has to be given in numeric form.
  badAddress.address = "localhost";
  EXPECT_FALSE(reportServer::start(badAddress, handler_.handler()).ok());

  serverOptions missingPair;
  missingPair.tls = tlsFiles{"/nonexistent/server.crt", "/nonexistent/server.key"};
  auto refused = reportServer::start(missingPair, handler_.handler());
  ASSERT_FALSE(refused.ok());
  // The error must name the file, so that whoever runs the server can tell which path is wrong.
  EXPECT_NE(refused.error().text.find("/nonexistent/server.crt"), std::string::npos);

  start();
  // This server was started without TLS files, so a reload has nothing to read and must report an
  // error, not success.
  EXPECT_FALSE(server_->reloadCertificates().ok());
}

}  // namespace
}  // namespace tormel::collector
