/*
 * Tests the local API at three depths: the free functions of handler.h, the agent's own handle()
 * called directly, and the same agent behind a real loopback server where only a connection shows
 * the effect. The fixtures replace the agent's hooks for reading memory, starting reports and
 * running service manager commands, so cases can count, fail or hold those effects. HandlerTest
 * parses a request and cuts its body as the server would before calling handle(). The later
 * fixtures add real attempts against a held sink, forked children for the two requests that end
 * the process, and a shortened report schedule.
 */
#include "agent/handler.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/page.h"
#include "agent/report.h"
#include "agent/run.h"
#include "agent/tickets.h"
#include "httpserver/server.h"
#include "localstate/history.h"
#include "localstate/paths.h"
#include "localstate/settings.h"
#include "loopback_client.h"
#include "test_servers.h"
#include "test_sink.h"
#include "testsupport.h"
#include "timing.h"
#include "upload/upload.h"
#include "userservice/systemctl.h"

namespace tormel::agent {
namespace {

using namespace std::chrono_literals;
using testing::buildRequest;
using testing::headerList;
using testing::httpAnswer;
using testing::loopbackConnection;
using tormel::testing::eventually;
using tormel::testing::fileExists;
using tormel::testing::msSince;
using tormel::testing::readFile;
using tormel::testing::tempDir;
using tormel::testing::writeFile;
using clock_type = std::chrono::steady_clock;

// 64 lower-case hex digits. Cases lean on its two ends: the leading a can also be written as %61
// in a query, and the final f differs from the 0 that other cases put there. Having only hex
// digits, it also passes through the page's escaping unchanged.
const std::string kToken = "ab23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDevice = "00112233445566778899aabbccddeeff";
const std::string kEndpoint = "https://reports.example/api/ram/report";
// Compared as one exact text, so any change to the policy that the agent sends must be repeated
// here, down to the spaces between directives.
const std::string kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
    "'self'; img-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
// The order counts as well as the values: the tests compare this list with an answer's headers
// position by position, so a header added in front of these five fails them.
const headerList kSecurity = {
    {"Cache-Control", "no-store"},         {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", kCSP},
};

// Checks the fixed headers as the leading ones of an answer and lets others, such as Content-Type,
// follow. An ASSERT in here only leaves this helper, so the calling case goes on to its next
// check.
void expectSecurityHeadersFirst(const httpAnswer& answer) {
  // Guards the indexing below: an answer with fewer than five headers would be read past its end.
  ASSERT_GE(answer.headers.size(), kSecurity.size());
  for (std::size_t i = 0; i < kSecurity.size(); ++i) {
    EXPECT_EQ(answer.headers[i], kSecurity[i]) << "header " << i;
  }
}

// ---- Pieces that stand alone ----

TEST(SecurityHeaders, AreSetInOrderAndReplaceEarlierValues) {
  httpResponse response;
  response.set("X-Frame-Options", "SAMEORIGIN");
  // Spelled in lower case on purpose. The count of five below holds only if the lookup ignores
  // letter case; otherwise this entry would stay beside a second Cache-Control.
  response.set("cache-control", "public");
  securityHeaders(response);
  // The two that existed keep their place, with the fixed values.
  EXPECT_EQ(response.headers.size(), 5u);
  EXPECT_EQ(*response.find("X-Frame-Options"), "DENY");
  EXPECT_EQ(*response.find("Cache-Control"), "no-store");
  // The order can only be checked on a response that starts empty, because values replaced in
  // place keep the position they had before.
  httpResponse fresh;
  securityHeaders(fresh);
  EXPECT_EQ(fresh.headers, kSecurity);
}

TEST(JsonAnswer, IsCompactHtmlSafeWithOneNewline) {
  localstate::json value = localstate::json::object();
  value["a"] = "<b> & \xE2\x80\xA8";
  value["n"] = 1;
  const httpResponse response = jsonAnswer(value);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(*response.find("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, "{\"a\":\"\\u003cb\\u003e \\u0026 \\u2028\",\"n\":1}\n");
}

TEST(ErrorAnswer, IsPlainTextWithTheMessageAndANewline) {
  const httpResponse response = errorAnswer(403, "Not authorized");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(*response.find("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*response.find("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.body, "Not authorized\n");
}

TEST(SettingsPage, IsBuiltInByteForByte) {
  // Reads the page's source file and puts the expected version in by hand, so the comparison
  // covers both the embedding of the page and the filling in of the version.
  std::string stored = readFile(TORMEL_PAGE_FILE);
  const std::string placeholder = "@TORMEL_VERSION@";
  auto at = stored.find(placeholder);
  // Must hold before the replacement, since std::string::replace throws when its position is npos.
  ASSERT_NE(at, std::string::npos);
  stored.replace(at, placeholder.size(), TORMEL_EXPECTED_VERSION);
  ASSERT_EQ(stored.find(placeholder), std::string::npos) << "one placeholder only";
  EXPECT_EQ(settingsPage(), stored);
  // Looks one byte past the end of the page's text and requires a terminating zero there, beyond
  // what the comparison by size above covers.
  EXPECT_EQ(settingsPage().data()[settingsPage().size()], '\0');
}

TEST(RenderPage, ReplacesTheOneInsertionPointAndNothingElse) {
  EXPECT_EQ(renderPage("a {{.Token}} b", kToken), "a " + kToken + " b");
  EXPECT_EQ(renderPage("const TOKEN = '{{.Token}}';", "x'y"), "const TOKEN = 'x\\u0027y';");
  EXPECT_EQ(renderPage("no marker {{.Other}}", kToken), "no marker {{.Other}}");

  std::string page(settingsPage());
  auto at = page.find(kTokenMarker);
  ASSERT_NE(at, std::string::npos) << "the stored page lost its insertion point";
  // Searches from one past the first hit, so a second marker in the stored page would be found.
  // The checks that follow assume exactly one.
  EXPECT_EQ(page.find(kTokenMarker, at + 1), std::string::npos);
  std::string rendered = renderPage(page, kToken);
  // Together with the next two checks this proves that nothing else moved: the length changes by
  // token minus marker, the text before the insertion point is equal, and so is the text after it.
  // The sums work because this token needs no escaping.
  EXPECT_EQ(rendered.size(), page.size() - kTokenMarker.size() + kToken.size());
  EXPECT_EQ(rendered.substr(0, at), page.substr(0, at));
  EXPECT_EQ(rendered.substr(at + kToken.size()), page.substr(at + kTokenMarker.size()));
  EXPECT_NE(rendered.find("const TOKEN = '" + kToken + "';"), std::string::npos);
}

TEST(ParseTarget, DecodesThePathAndKeepsTheRawQuery) {
  // path and query are compared only when ok is true; in the refused rows they are fillers.
  struct row {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const std::vector<row> rows = {
      {"/", true, "/", ""},
      {"/api/state", true, "/api/state", ""},
      {"/api/%73tate?x=%41", true, "/api/state", "x=%41"},
      {"/api%2Fsend", true, "/api/send", ""},
      {"/a+b", true, "/a+b", ""},
      {"/%20", true, "/ ", ""},
      {"/?", true, "/", ""},
      {"/?token=a?b", true, "/", "token=a?b"},
      {"/a#b", true, "/a#b", ""},
      {"/?a#b", true, "/", "a#b"},
      // Bytes RFC 3986 would have escaped, as browsers send some of them.
      {"/a\"<>{|}^`\\b", true, "/a\"<>{|}^`\\b", ""},
      {"/\xC3\xA4", true, "/\xC3\xA4", ""},
      {"/%00%0a", true, std::string("/\0\n", 3), ""},
      {"/?token=%zz&token=abc", true, "/", "token=%zz&token=abc"},
      {"/%41?%", true, "/A", "%"},
      {"http://127.0.0.1:8080/api/state?x", true, "/api/state", "x"},
      {"HTTP://host?q", true, "", "q"},
      {"http://host", true, "", ""},
      {"x+1.-z://h/a?b", true, "/a", "b"},
      {"http:///a", true, "/a", ""},
      {"http://h#x/a", true, "/a", ""},
      {"http://h/a?b#c", true, "/a", "b#c"},
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"api/state", false, "", ""},
      {"http:/x", false, "", ""},
      {"1http://h/", false, "", ""},
      {"://h/", false, "", ""},
      {"http://h/%2", false, "", ""},
      {"h\xC3\xA4://h/", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.target);
    auto parsed = parseTarget(each.target);
    // Also keeps the block below from passing unnoticed when parsing fails: a target that should
    // parse but does not ends the test here.
    ASSERT_EQ(parsed.has_value(), each.ok);
    if (parsed) {
      EXPECT_EQ(parsed->path, each.path);
      EXPECT_EQ(parsed->rawQuery, each.query);
    }
  }
}

TEST(FirstQueryValue, DecodesFormValuesAndSkipsBrokenPairs) {
  struct row {
    std::string query;
    std::string value;
  };
  // The name is decoded before it is compared and letter case counts, so tok%65n matches and Token
  // does not. A pair with a semicolon in it is dropped whole: from x=1;token=abc&token=def the
  // result is def. Absent and empty values give the same empty string.
  const std::vector<row> rows = {
      {"token=abc", "abc"},
      {"x=1&token=abc&token=def", "abc"},
      {"token=a+b%2Bc", "a b+c"},
      {"tok%65n=abc", "abc"},
      {"token", ""},
      {"token=", ""},
      {"Token=abc", ""},
      {"token=%zz&token=abc", "abc"},
      {"token=abc;x=1", ""},
      {"x=1;token=abc&token=def", "def"},
      {"&&token=abc", "abc"},
      {"", ""},
  };
  for (const auto& each : rows) {
    EXPECT_EQ(firstQueryValue(each.query, "token"), each.value) << each.query;
  }
}

TEST(RequestBodyLimit, IsSmallOnlyForTheSettingsChange) {
  // Parses with an empty token and port 0, so neither the token nor the host plays a part in the
  // results: this limit depends on the route alone. The agent's own bodyLimit, tested further
  // down, adds those two conditions.
  auto limit = [](std::string method, std::string target) {
    httpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    return requestBodyLimit(parseRequest(request, "", 0));
  };
  // The number is written out in place of the constant, so a changed limit shows up here. The
  // escaped and the queried forms must get the same limit because the route comes from the decoded
  // path.
  EXPECT_EQ(limit("POST", "/api/settings"), 4096u);
  EXPECT_EQ(limit("POST", "/api/settings?x=1"), 4096u);
  EXPECT_EQ(limit("POST", "/api/%73ettings"), 4096u);
  EXPECT_EQ(limit("POST", "/api/send"), kOtherBodyLimit);
  EXPECT_EQ(limit("PUT", "/api/settings"), kOtherBodyLimit);
}

// ---- What the I/O thread may answer itself ----

// A settings change on a thread of its own that holds the report state,
// as one waiting for systemctl does, until it goes away; it changes
// nothing.
class heldChange {
 public:
  // Starts the thread and returns only once the callback runs inside report.change(), so the
  // report state is certainly held when the caller's next line runs. Both waits use a predicate,
  // so a notification sent before the wait begins is not lost.
  explicit heldChange(reportState& report)
      : holder_([this, &report] {
          (void)report.change([this](const localstate::settings& current) {
            std::unique_lock state(stateMu_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(state, [this] { return released_; });
            // Hands the current settings back unchanged, so the change ends as a success without
            // altering anything the next rows depend on.
            return Result<localstate::settings>(current);
          });
        }) {
    std::unique_lock state(stateMu_);
    changed_.wait(state, [this] { return held_; });
  }
  // The flag is set under the mutex, and the mutex is given up before the join. The waiting thread
  // needs it again to leave its wait, so joining inside the inner block would never end.
  ~heldChange() {
    {
      std::lock_guard state(stateMu_);
      released_ = true;
      changed_.notify_all();
    }
    holder_.join();
  }

 private:
  std::mutex stateMu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  // Declared last because members are constructed in this order: the thread starts in the
  // initializer list and uses the mutex, the condition variable and both flags at once.
  std::thread holder_;
};

TEST(AnswerAtOnce, AnswersOnlyWhatNeedsNoBlockingWork) {
  tempDir home;
  agent self(localstate::settings{kDevice, kEndpoint, false, false},
             localstate::pathsFor(home.path(), home / "config", home / "state"));
  self.token = kToken;
  self.port = 8080;
  // A fixed reading of 8 GiB total and 3 GiB available, so the state answer does not depend on the
  // machine that runs the test.
  self.readMemory = []() -> Result<meminfo::memory> {
    return meminfo::memory{8ull << 30, 3ull << 30};
  };
  int reports = 0;
  self.startReport = [&reports](trigger) { ++reports; };
  struct row {
    const char* method;
    std::string target;
    bool token;
    // The status when answered at once with the report state free and with
    // it held; 0 when the request is left to a worker.
    int whenFree;
    int whenHeld;
  };
  // Refusals (400, 403, 404) come at once in both passes, as do the page and the history. Only GET
  // /api/state changes: 200 while the report state is free, left to a worker while it is held,
  // since waiting for it would block the I/O thread. The preview and the POST routes with a token
  // are left to a worker in both passes.
  const row rows[] = {
      {"GET", "/?token=" + kToken, false, 200, 200},
      {"GET", "/api/state", true, 200, 0},
      {"GET", "/api/state", false, 403, 403},
      {"GET", "/api/history", true, 200, 200},
      {"GET", "/api/history", false, 403, 403},
      {"GET", "/api/preview", true, 0, 0},
      {"GET", "/api/preview", false, 403, 403},
      {"POST", "/api/settings", true, 0, 0},
      {"POST", "/api/settings", false, 403, 403},
      {"POST", "/api/send", true, 0, 0},
      {"POST", "/api/uninstall", true, 0, 0},
      {"GET", "/api/send", true, 404, 404},
      {"GET", "/%zz", true, 400, 400},
  };
  for (bool held : {false, true}) {
    // Lives for one pass of the loop and is declared after the agent, so the holding thread is
    // released and joined before the agent goes away, even when an ASSERT leaves the test early.
    std::optional<heldChange> holding;
    if (held) {
      holding.emplace(self.report);
    }
    for (const auto& each : rows) {
      SCOPED_TRACE(std::string(each.method) + " " + each.target +
                   (held ? ", report state held" : ""));
      httpRequest request;
      request.method = each.method;
      request.target = each.target;
      // The host and port must be the agent's own, or the rows that expect 200 or a worker would
      // get 403.
      request.headers.emplace_back("Host", "127.0.0.1:8080");
      if (each.token) {
        request.headers.emplace_back(kTokenHeader, kToken);
      }
      const int expected = held ? each.whenHeld : each.whenFree;
      const std::optional<httpResponse> answer = self.answerAtOnce(self.parse(request), request);
      EXPECT_EQ(answer.has_value(), expected != 0);
      // Falls back to an empty response, so a missing answer shows up as a failed expectation and
      // not as a read of an empty optional.
      const httpResponse response = answer.value_or(httpResponse{});
      if (expected != 0) {
        EXPECT_EQ(response.status, expected);
        ASSERT_GE(response.headers.size(), kSecurity.size());
        EXPECT_EQ(response.headers[0], kSecurity[0]);
      }
    }
  }
  // Nothing that was left to a worker ran.
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(fileExists(self.paths.configFile));
}

TEST(AgentBodyLimit, KeepsASettingsBodyOnlyWithTheToken) {
  tempDir home;
  agent self(localstate::settings{kDevice, kEndpoint, false, false},
             localstate::pathsFor(home.path(), home / "config", home / "state"));
  self.token = kToken;
  self.port = 8080;
  struct row {
    const char* method;
    const char* target;
    const char* token;
    const char* host;
    std::size_t kept;
  };
  // A body is kept only when route, token and host are all right; failing any one brings the limit
  // to 0. A request that will be refused therefore never has its body stored.
  const row rows[] = {
      {"POST", "/api/settings", kToken.c_str(), "127.0.0.1:8080", kSettingsBodyLimit},
      {"POST", "/api/settings", kToken.c_str(), "localhost:8080", kSettingsBodyLimit},
      {"POST", "/api/settings", "", "127.0.0.1:8080", 0},
      {"POST", "/api/settings", "wrong", "127.0.0.1:8080", 0},
      {"POST", "/api/settings", kToken.c_str(), "evil.example:8080", 0},
      {"POST", "/api/send", kToken.c_str(), "127.0.0.1:8080", 0},
      {"GET", "/api/state", kToken.c_str(), "127.0.0.1:8080", 0},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(std::string(each.method) + " " + each.target + " token " + each.token + " host " +
                 each.host);
    httpRequest request;
    request.method = each.method;
    request.target = each.target;
    request.headers.emplace_back("Host", each.host);
    request.headers.emplace_back(kTokenHeader, each.token);
    // Goes through parse() and bodyLimit() in the order a request does: the decision rests on the
    // header alone, before any of the body is there.
    EXPECT_EQ(self.bodyLimit(self.parse(request)), each.kept);
  }
}

// ---- The routes, through handle() ----

// The name a command's log line gives it.
std::string commandName(userservice::unitCommand command) {
  // These names are what the expected command logs spell out, so changing one breaks those
  // comparisons. There is no default case, which lets a compiler warn when a command is added to
  // the enum without a name.
  switch (command) {
    case userservice::unitCommand::enable:
      return "enable";
    case userservice::unitCommand::disable:
      return "disable";
    case userservice::unitCommand::start:
      return "start";
    case userservice::unitCommand::stop:
      return "stop";
    case userservice::unitCommand::daemonReload:
      return "daemon-reload";
  }
  return "?";
}

// An agent whose service manager commands are written to a log, one name a
// line, and fail where a case says so.
class agentFixture : public ::testing::Test {
 protected:
  // Each case starts from an agent with reporting and autostart off and no configuration file
  // written. The hooks set here keep a case away from the real service manager and from real
  // uploads.
  void SetUp() override {
    where = localstate::pathsFor(home.path(), home / "config", home / "state");
    self = std::make_unique<agent>(localstate::settings{kDevice, kEndpoint, false, false}, where);
    self->token = kToken;
    self->port = port;
    self->readMemory = []() -> Result<meminfo::memory> {
      return meminfo::memory{8ull << 30, 3ull << 30};
    };
    self->startReport = [this](trigger) { ++reportsStarted; };
    self->unitCommand = [this](userservice::unitCommand command, commandOutput) -> Status {
      // Filled under the lock but called after it is released. A callback may block for a long
      // time, and commandLog() must still be able to take the same mutex meanwhile, as the case
      // with the slow command does.
      std::function<void()> during;
      Status outcome;
      {
        std::lock_guard lock(commandsMu);
        commands += commandName(command) + "\n";
        // Looks up a prepared failure for this command; without one the default Status is
        // returned, which counts as success. The command is logged either way, so the log shows
        // attempts and not only successes.
        if (auto failure = failures.find(command); failure != failures.end()) {
          outcome = failure->second;
        }
        during = whileRunning;
      }
      if (during) {
        during();
      }
      return outcome;
    };
  }

  // Changes the report state directly and not through the settings route, so it writes no file,
  // runs no command and starts no report. Cases use it to set the starting point without
  // disturbing the counts they check later.
  void setConfig(bool enabled, bool autostart, std::string endpoint = kEndpoint) {
    ASSERT_TRUE(self->report.change([&](const localstate::settings&) {
      return Result<localstate::settings>(
          localstate::settings{kDevice, std::move(endpoint), enabled, autostart});
    }));
  }

  localstate::settings config() { return self->report.settings(); }

  std::string commandLog() {
    std::lock_guard lock(commandsMu);
    return commands;
  }

  // A second call for the same command replaces the first text. The failure stays in force for
  // every later run of that command until clearCommands().
  void failCommand(userservice::unitCommand command, std::string text) {
    std::lock_guard lock(commandsMu);
    failures.insert_or_assign(command, makeError(std::move(text)));
  }

  // What each command does before it ends, on the thread that runs it.
  void runWhileCommand(std::function<void()> during) {
    std::lock_guard lock(commandsMu);
    whileRunning = std::move(during);
  }

  // Drops the log and the prepared failures together, so in a loop it must come before
  // failCommand(), not after. The callback set by runWhileCommand() stays.
  void clearCommands() {
    std::lock_guard lock(commandsMu);
    commands.clear();
    failures.clear();
  }

  // Declared ahead of the agent so that it is destroyed after it: the directory is still there for
  // as long as the agent exists.
  tempDir home;
  localstate::paths where;
  std::unique_ptr<agent> self;
  // Atomic because the hook that raises it runs on a server thread in the loopback fixtures, while
  // the test reads it from its own.
  std::atomic<int> reportsStarted{0};
  // Without a server nothing listens here; it is only the number that the Host header has to
  // match. The loopback fixture replaces it with the port it was given.
  unsigned short port = 8080;
  std::mutex commandsMu;
  std::string commands;
  std::map<userservice::unitCommand, Error> failures;
  std::function<void()> whileRunning;
};

// The cases call handle() with a request as the server hands it on: the
// header parsed once, the body kept as far as the route keeps it. The
// answer comes back in the form a connection reads, so that a case reads
// the same either way.
class HandlerTest : public agentFixture {
 protected:
  std::optional<httpAnswer> answer(httpRequest request, std::string body = "") {
    const parsedRequest parsed = self->parse(request);
    const std::size_t keep = self->bodyLimit(parsed);
    // Cuts the body to what the route keeps and flags the cut only where something is kept. A
    // 5000-byte settings body becomes 4096 bytes with bodyTooLarge set, while a body sent to
    // /api/send becomes empty without the flag, so that route does not see it as too long.
    if (body.size() > keep) {
      request.bodyTooLarge = keep > 0;
      body.resize(keep);
    }
    request.body = std::move(body);
    const httpResponse response = self->handle(parsed, request);
    httpAnswer out;
    out.status = response.status;
    out.headers = response.headers;
    out.body = response.body;
    return out;
  }

  // The request with the agent's own Host first, as a browser sends it.
  std::optional<httpAnswer> call(const std::string& method, const std::string& target,
                                 std::optional<std::string> body = std::nullopt,
                                 headerList headers = {{kTokenHeader, kToken}}) {
    httpRequest request;
    request.method = method;
    request.target = target;
    request.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
    // Appended in the order given, after Host. Order matters to the cases that send two token
    // headers, because the first one decides.
    for (auto& each : headers) {
      request.headers.push_back(std::move(each));
    }
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
    }
    return answer(std::move(request), body.value_or(""));
  }

  std::optional<httpAnswer> postSettings(const std::string& body) {
    return call("POST", "/api/settings", body);
  }
};

// The same agent behind a real server on a loopback port, for what only a
// connection shows.
class HandlerOverLoopback : public agentFixture {
 protected:
  void SetUp() override {
    agentFixture::SetUp();
    // The port is known only once the server exists, and the agent compares it with the Host
    // header, so it is stored in the agent after create() and before the serving thread starts.
    // Setting it later would race with the first request.
    listenFd = tormel::testing::loopbackListener();
    ASSERT_GE(listenFd, 0);
    auto made = localServer::create(listenFd, apiHandler(*self), apiServerOptions(*self));
    ASSERT_TRUE(made.ok()) << made.error().text;
    server = *made;
    port = server->port();
    self->port = port;
    serving = std::thread([this] { (void)server->serve(); });
  }

  void TearDown() override {
    // SetUp may have stopped at an ASSERT, in which case there is no server and no thread to join.
    // Otherwise shutdown comes first, because serve() runs on the joined thread and has to be told
    // to return; the listening socket is closed last.
    if (server) {
      server->shutdown(0ms);
      serving.join();
      server->drain();
    }
    if (listenFd >= 0) {
      ::close(listenFd);
    }
  }

  std::optional<httpAnswer> call(const std::string& method, const std::string& target,
                                 std::optional<std::string> body = std::nullopt,
                                 headerList headers = {{kTokenHeader, kToken}}) {
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
    }
    // The client has to be told about HEAD: its answer may announce a length with no body
    // following, and a reader would otherwise wait for bytes that never come.
    return testing::exchange(port, buildRequest(method, target, headers, body), method == "HEAD");
  }

  std::optional<httpAnswer> postSettings(const std::string& body) {
    return call("POST", "/api/settings", body);
  }

  int listenFd = -1;
  std::shared_ptr<localServer> server;
  std::thread serving;
};

TEST_F(HandlerTest, EveryRequestWithoutItsTokenIs403) {
  struct row {
    std::string method;
    std::string target;
    headerList headers;
  };
  // Unknown paths and methods are in the table too: without the token they get 403 and not 404, so
  // an answer does not tell which routes exist. A token in the wrong place counts as none, and one
  // that lacks its first character is refused like any wrong one.
  const std::vector<row> rows = {
      {"GET", "/", {}},
      {"GET", "/?token=", {}},
      {"GET", "/", {{kTokenHeader, kToken}}},  // the page wants it in the query
      {"GET", "/api/state", {}},
      {"GET", "/api/state?token=" + kToken, {}},  // the API wants it in the header
      {"GET", "/api/history", {}},
      {"GET", "/api/preview?token=" + kToken, {}},
      {"POST", "/api/settings", {}},
      {"POST", "/api/send?token=" + kToken, {}},
      {"POST", "/api/uninstall", {{kTokenHeader, "wrong"}}},
      {"POST", "/api/exit", {{kTokenHeader, kToken.substr(1)}}},
      {"POST", "/api/ticket", {}},
      {"GET", "/no/such/path", {}},
      {"HEAD", "/", {}},
      {"DELETE", "/api/state", {}},
      {"OPTIONS", "/api/settings", {}},
      {"BREW", "/pot", {}},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.method + " " + each.target);
    // A HEAD answer loses its body on the way out (the server's part).
    auto answer = call(each.method, each.target, std::nullopt, each.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->headerOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, "Not authorized\n");
  }
  EXPECT_EQ(commandLog(), "");
  EXPECT_EQ(reportsStarted, 0);
}

// A request must name the agent itself as its host: a page of another
// site that reaches the port under a name of its own (DNS rebinding) gets
// 403 on every route, with the token and with a live ticket, which it does
// not use up.
TEST_F(HandlerTest, AnyOtherHostIs403OnEveryRoute) {
  auto ticket = self->tickets.issue();
  ASSERT_TRUE(ticket.ok());
  const std::string own = std::to_string(port);
  // A neighbouring port that is certain to differ from the agent's own. At 65535 adding one would
  // leave the valid range, so 1 is taken there.
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  // The port is part of the name, so localhost alone is refused. So are other loopback addresses,
  // a second Host line beside a correct one, and a request with no Host at all.
  const std::vector<headerList> hostLines = {
      {{"Host", "evil.example:" + own}},
      {{"Host", "evil.example"}},
      {{"Host", "127.0.0.1:" + other}},
      {{"Host", "localhost"}},
      {{"Host", "localhost.evil.example:" + own}},
      {{"Host", "127.0.0.2:" + own}},
      {{"Host", "[::1]:" + own}},
      {{"Host", "127.0.0.1:" + own}, {"Host", "evil.example:" + own}},
      {},
  };
  const struct {
    std::string method;
    std::string target;
    headerList more;
  } routes[] = {
      {"GET", "/?token=" + kToken, {}},
      {"GET", "/?ticket=" + *ticket, {}},
      {"GET", "/api/state", {{kTokenHeader, kToken}}},
      {"POST", "/api/ticket", {{kTokenHeader, kToken}}},
      {"POST", "/api/exit", {{kTokenHeader, kToken}}},
  };
  for (const auto& host : hostLines) {
    for (const auto& route : routes) {
      SCOPED_TRACE(route.method + " " + route.target + " " +
                   (host.empty() ? "no Host" : host.back().second));
      // Built by hand because call() would put the agent's own Host in front, which would turn
      // every row into a request with two Host lines or a correct one.
      httpRequest request;
      request.method = route.method;
      request.target = route.target;
      request.headers = host;
      request.headers.insert(request.headers.end(), route.more.begin(), route.more.end());
      // The this-> is needed: the new variable's name already hides the member function inside its
      // own initializer.
      auto answer = this->answer(std::move(request));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 403);
      expectSecurityHeadersFirst(*answer);
      EXPECT_EQ(answer->body, "Not authorized\n");
    }
  }
  // The agent's own names, either of them, in any letter case for the name.
  for (const std::string name : {"127.0.0.1:", "localhost:", "LocalHost:"}) {
    SCOPED_TRACE(name);
    httpRequest request;
    request.method = "GET";
    request.target = "/api/state";
    request.headers = {{"Host", name + own}, {kTokenHeader, kToken}};
    auto answer = this->answer(std::move(request));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // The ticket was offered under nine wrong hosts before this. That it still opens the page shows
  // that a refused host does not use it up. The check on stopping below does the same for the
  // refused /api/exit requests.
  auto visit = call("GET", "/?ticket=" + *ticket, std::nullopt, {});
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->status, 303);
  EXPECT_FALSE(self->stopping);
}

TEST_F(HandlerTest, TokenCountsOnlyInItsOwnPlace) {
  // Same length as the real token and different only in the last character, so a comparison that
  // stops early or looks only at a prefix would let it through.
  std::string wrongLast = kToken;
  wrongLast.back() = '0';
  struct row {
    std::string method;
    std::string target;
    headerList headers;
    int status;
  };
  // In both places the first value decides: the right token followed by a wrong one passes, the
  // reverse order is refused. The query is decoded before comparing, so %61 stands for the leading
  // a and passes, while a trailing + adds a space and fails. Header names match in any letter
  // case, the query name only exactly.
  const std::vector<row> rows = {
      {"GET", "/?token=" + kToken, {}, 200},
      {"GET", "/?token=" + kToken, {{kTokenHeader, "wrong"}}, 200},
      {"GET", "/?x=1&token=" + kToken, {}, 200},
      {"GET", "/?token=" + kToken + "&token=wrong", {}, 200},
      {"GET", "/?token=wrong&token=" + kToken, {}, 403},
      {"GET", "/?token=%61" + kToken.substr(1), {}, 200},
      {"GET", "/?token=" + kToken + "+", {}, 403},
      {"GET", "/?Token=" + kToken, {}, 403},
      {"GET", "/?token=" + wrongLast, {}, 403},
      {"GET", "/?bad=%zz&token=" + kToken, {}, 200},
      {"GET", "/?token=" + kToken + ";x=1", {}, 403},
      {"GET", "/api/state", {{kTokenHeader, kToken}}, 200},
      {"GET", "/api/state", {{"x-ram-tormel-token", kToken}}, 200},
      {"GET", "/api/state", {{kTokenHeader, kToken}, {kTokenHeader, "wrong"}}, 200},
      {"GET", "/api/state", {{kTokenHeader, "wrong"}, {kTokenHeader, kToken}}, 403},
      {"GET", "/api/state", {{kTokenHeader, wrongLast}}, 403},
      {"GET", "/api/state", {{kTokenHeader, kToken + "0"}}, 403},
      {"GET", "/api/state", {{"X-RAM-TORMEL-TOKENS", kToken}}, 403},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.method + " " + each.target);
    auto answer = call(each.method, each.target, std::nullopt, each.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, each.status);
    expectSecurityHeadersFirst(*answer);
  }
}

TEST_F(HandlerTest, AuthorizedRequestsOffTheRoutesAre404) {
  struct row {
    std::string method;
    std::string target;
  };
  // call() sends the valid token header by default, so what fails here is the route alone. Methods
  // and paths are compared exactly: get, /API/STATE and a trailing slash are all unknown. HEAD on
  // / is not a page visit, so the header authorizes it and it ends as 404.
  const std::vector<row> rows = {
      {"HEAD", "/?token=" + kToken},
      {"HEAD", "/"},
      {"POST", "/"},
      {"GET", "/api/send"},
      {"GET", "/api/state/"},
      {"GET", "/API/STATE"},
      {"get", "/api/state"},
      {"PUT", "/api/settings"},
      {"GET", "/api/settings"},
      {"GET", "/api/exit"},
      {"DELETE", "/api/state"},
      {"GET", "//"},
      {"GET", "/index.html"},
      {"POST", "/api/send/"},
      {"GET", "*"},
      {"POST", "/api/history"},
      {"POST", "/api/preview"},
      {"GET", "/api/history/"},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.method + " " + each.target);
    auto answer = call(each.method, each.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->headerOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, "404 page not found\n");
  }
  EXPECT_EQ(commandLog(), "");
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(HandlerTest, RoutingUsesTheDecodedPathAndIgnoresTheQuery) {
  for (const std::string target :
       {"/api/%73tate", "/api/state?x=y", "/api/state?token=other", "http://h:1/api/state"}) {
    SCOPED_TRACE(target);
    auto answer = call("GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headerOr("Content-Type"), "application/json; charset=utf-8");
  }
  // Reporting has to be on, or the send route would answer 400 and the case would not show that
  // the escaped slash reached it.
  setConfig(true, false);
  auto sent = call("POST", "/api%2Fsend", std::string("{}"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "{\"status\":\"sending\"}\n");
}

TEST_F(HandlerOverLoopback, TargetThatIsNoRequestUriIs400AndEndsTheConnection) {
  // Uses a connection of its own, because the point of the case is its end: after this 400 the
  // server closes, where an answer to a well-formed request could leave the connection open.
  loopbackConnection client(port);
  ASSERT_TRUE(client.send(buildRequest("GET", "/%zz", {{kTokenHeader, kToken}})));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->body, "400 Bad Request\n");
  EXPECT_TRUE(client.waitClosed(2s));
}

TEST_F(HandlerTest, StateIsTheSnapshotWithItsMembersInOrder) {
  auto answer = call("GET", "/api/state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->headerOr("Content-Type"), "application/json; charset=utf-8");
  // Compared as text and not as parsed JSON, which fixes the order of the members too. The numbers
  // are the fixture's reading: 8 << 30 is 8589934592 and 3 << 30 is 3221225472.
  EXPECT_EQ(answer->body, "{\"enabled\":false,\"start_with_linux\":false,\"endpoint\":\"" +
                              kEndpoint +
                              "\",\"total_bytes\":8589934592,\"available_bytes\":3221225472,"
                              "\"last_attempt\":\"\",\"last_success\":\"\",\"last_error\":\"\","
                              "\"reporting\":false,\"interval_minutes\":5,"
                              "\"started_by\":\"itself\",\"service_manager\":false}\n");

  // An attempt under way after one that failed, with a text to escape, in
  // an agent that the manager started.
  self->launchedBy = startedBy::manager;
  self->serviceManager = true;
  setConfig(true, false);
  // Claim, finish with an error, claim again: the first attempt leaves last_error behind and the
  // second leaves reporting true. The expected last_attempt is therefore the start of the second
  // claim.
  ASSERT_TRUE(self->report.claim());
  self->report.finish(makeError("server returned <HTTP> 503 & more"));
  const auto running = self->report.claim();
  ASSERT_TRUE(running);
  // A failed reading does not fail the state answer; both sizes become 0. The preview route treats
  // the same failure as a 500.
  self->readMemory = []() -> Result<meminfo::memory> { return makeError("unreadable"); };
  answer = call("GET", "/api/state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body,
            "{\"enabled\":true,\"start_with_linux\":false,\"endpoint\":\"" + kEndpoint +
                "\",\"total_bytes\":0,\"available_bytes\":0,"
                "\"last_attempt\":\"" +
                formatLocal(running->at) +
                "\",\"last_success\":\"\","
                "\"last_error\":\"server returned \\u003cHTTP\\u003e 503 \\u0026 more\","
                "\"reporting\":true,\"interval_minutes\":5,"
                "\"started_by\":\"manager\",\"service_manager\":true}\n");
}

TEST_F(HandlerTest, PreviewIsTheBodyAnAttemptWouldSendNow) {
  self->readMemory = []() -> Result<meminfo::memory> { return meminfo::memory{8ull << 30, 1234}; };
  // Taken on both sides of the request, so the time inside the preview can be checked against a
  // range when its exact value cannot be known.
  const std::string before = formatUTC(wallClock::now());
  auto answer = call("GET", "/api/preview");
  const std::string after = formatUTC(wallClock::now());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->headerOr("Content-Type"), "application/json; charset=utf-8");
  // The ordered form keeps the members as they were sent. The plain json type sorts its keys, and
  // the check of their order would say nothing.
  auto value = nlohmann::ordered_json::parse(answer->body);
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "enabled", "body", "trust"}));
  EXPECT_EQ(value["endpoint"], kEndpoint);
  EXPECT_EQ(value["enabled"], false);
  EXPECT_EQ(value["trust"], "");
  // The report travels as a string inside the answer and is parsed a second time. Comparing it as
  // text as well shows that it is the compact form, with no spaces or line breaks added for
  // display.
  const std::string body = value["body"].get<std::string>();
  auto report = nlohmann::ordered_json::parse(body);
  ASSERT_EQ(report.size(), 4u) << body;
  EXPECT_EQ(report["device_id"], kDevice);
  EXPECT_EQ(report["total_bytes"], 8ull << 30);
  EXPECT_EQ(report["available_bytes"], 1234);
  // The attempt's own compact form, with the time now.
  const std::string at = report["reported_at"].get<std::string>();
  EXPECT_EQ(body, "{\"device_id\":\"" + kDevice +
                      "\",\"total_bytes\":8589934592,\"available_bytes\":1234,\"reported_at\":\"" +
                      at + "\"}");
  // Same form and zone throughout, so the texts order as the times do.
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);

  self->readMemory = []() -> Result<meminfo::memory> { return makeError("meminfo unreadable"); };
  answer = call("GET", "/api/preview");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "meminfo unreadable\n");
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(HandlerTest, PreviewShowsTheLineOfTheTrustFile) {
  // Two levels, made one after the other, since mkdir creates only the last part of a path and
  // fails when its parent is absent.
  ASSERT_EQ(::mkdir((home / "config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(where.configDir.c_str(), 0700), 0);
  auto made = tormel::testing::makeCertificates(home.path(), {});
  ASSERT_TRUE(made);
  const std::string ca = tormel::testing::readFile(made->caFile);
  struct row {
    const char* name;
    std::string text;
    int mode;
    std::string line;
  };
  // Each row expects the answer to stay 200: a trust file that cannot be used is reported in the
  // line and does not stop the preview. The count comes from the file's content, so the same
  // certificate written twice counts as two.
  const std::vector<row> rows = {
      {"one certificate", ca, 0600, "Also trusting: " + where.trustFile + " (1 certificate)"},
      {"two", ca + ca, 0600, "Also trusting: " + where.trustFile + " (2 certificates)"},
      {"open to others", ca, 0666,
       "Also trusting: " + where.trustFile + " is writable by other users"},
      {"broken", "-----BEGIN CERTIFICATE-----\n", 0600,
       "Also trusting: " + where.trustFile + ": line 1: BEGIN CERTIFICATE without its END"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tormel::testing::writeFile(where.trustFile, r.text, r.mode);
    // Sets the mode again because the umask takes bits away when a file is created: under a umask
    // of 022, 0666 would become 0644 and the row for a file open to others would test nothing.
    ASSERT_EQ(::chmod(where.trustFile.c_str(), static_cast<mode_t>(r.mode)), 0);
    auto answer = call("GET", "/api/preview");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["trust"], r.line);
  }
  ASSERT_EQ(::unlink(where.trustFile.c_str()), 0);
  auto answer = call("GET", "/api/preview");
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["trust"], "");
}

TEST_F(HandlerTest, HistoryIsTheNewestRecordsAsStoredNewestLast) {
  auto answer = call("GET", "/api/history");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->headerOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->body, "{\"records\":[]}\n");

  std::vector<std::string> stored;
  // Adds 60 records, more than the route returns. The last field holds the running number, so each
  // record is different and a wrong order or a wrong starting point shows. The text <&> checks
  // that the stored escaping is passed on and not applied twice.
  for (int i = 0; i < 60; ++i) {
    localstate::historyRecord record{
        "2026-01-02T03:04:05Z", "tick", kEndpoint, "<&>", "ok", 200, i};
    self->history.add(record);
    stored.push_back(localstate::encodeHistoryRecord(record));
  }
  answer = call("GET", "/api/history");
  ASSERT_TRUE(answer);
  std::string expected = "{\"records\":[";
  // Starts at 60 minus kRecentRecords, the oldest record still shown. The subtraction is unsigned,
  // so the number of records added above must not fall below kRecentRecords.
  for (std::size_t i = stored.size() - kRecentRecords; i < stored.size(); ++i) {
    expected += stored[i] + (i + 1 < stored.size() ? "," : "");
  }
  EXPECT_EQ(answer->body, expected + "]}\n");
  EXPECT_EQ(nlohmann::json::parse(answer->body)["records"].size(), kRecentRecords);
}

TEST_F(HandlerTest, PageIsServedWithTheTokenInPlace) {
  auto answer = call("GET", "/?token=" + kToken, std::nullopt, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->headerOr("Content-Type"), "text/html; charset=utf-8");
  // Compared with what renderPage() itself gives. The two checks below do not depend on that
  // function: the token is in the script's constant and the marker is gone.
  EXPECT_EQ(answer->body, renderPage(settingsPage(), kToken));
  EXPECT_NE(answer->body.find("const TOKEN = '" + kToken + "';"), std::string::npos);
  EXPECT_EQ(answer->body.find(kTokenMarker), std::string::npos);
}

// A ticket from POST /api/ticket opens the page once: GET / with it is sent
// on to the tokenized address, with the fixed headers and no caching.
TEST_F(HandlerTest, ATicketOpensThePageOnceAndOnlyWithinItsLifetime) {
  // The agent reads this variable as its ticket clock, so time moves only where the test adds to
  // it. Expiry is tested without sleeping and exactly at its edge.
  clock_type::time_point now{};
  self->ticketClock = [&now] { return now; };
  // Uses EXPECT and an explicit return, because a GoogleTest ASSERT returns without a value and
  // does not compile in a function that returns a string.
  auto issue = [&] {
    auto answer = call("POST", "/api/ticket");
    EXPECT_TRUE(answer);
    if (!answer) {
      return std::string();
    }
    EXPECT_EQ(answer->status, 200);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->headerOr("Content-Type"), "application/json; charset=utf-8");
    auto value = nlohmann::json::parse(answer->body);
    EXPECT_EQ(answer->body, value.dump() + "\n");
    EXPECT_EQ(value.size(), 1u);
    std::string ticket = value.value("ticket", "");
    EXPECT_EQ(ticket.size(), 64u);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
    EXPECT_NE(ticket, kToken);
    return ticket;
  };
  auto visit = [&](const std::string& target) {
    auto answer = call("GET", target, std::nullopt, {});
    EXPECT_TRUE(answer);
    if (answer) {
      expectSecurityHeadersFirst(*answer);
    }
    return answer ? *answer : httpAnswer{};
  };

  const std::string ticket = issue();
  httpAnswer first = visit("/?ticket=" + ticket);
  // A redirect and not the page itself: the browser ends up at the address with the token. The
  // second visit with the same ticket gets the ordinary 403, with nothing to say that the ticket
  // had once been valid.
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headerOr("Location"), "/?token=" + kToken);
  EXPECT_EQ(first.headerOr("Cache-Control"), "no-store");
  httpAnswer second = visit("/?ticket=" + ticket);
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "Not authorized\n");

  const std::string late = issue();
  // Exactly the lifetime later the ticket is already dead: the end point does not belong to it.
  // The last ticket is used one second earlier and still works.
  now += kTicketLifetime;
  httpAnswer expired = visit("/?ticket=" + late);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, "Not authorized\n");

  const std::string fresh = issue();
  now += kTicketLifetime - 1s;
  EXPECT_EQ(visit("/?x=1&ticket=" + fresh).status, 303);
  EXPECT_EQ(commandLog(), "");
  EXPECT_EQ(reportsStarted, 0);
}

// A ticket counts only for a visit of the page, and is no token.
TEST_F(HandlerTest, ATicketCountsOnlyForAVisitOfThePage) {
  auto answer = call("POST", "/api/ticket");
  ASSERT_TRUE(answer);
  const std::string ticket = nlohmann::json::parse(answer->body).value("ticket", "");
  ASSERT_EQ(ticket.size(), 64u);
  struct row {
    std::string method;
    std::string target;
    headerList headers;
    int status;
  };
  // The rows run in order against one agent and share one ticket, so the order is part of the
  // test: the final 303 is possible only if no earlier row used the ticket up. A row that redeems
  // it must therefore stay last.
  const std::vector<row> rows = {
      {"GET", "/?ticket=" + std::string(64, '0'), {}, 403},
      {"GET", "/?ticket=", {}, 403},
      {"GET", "/?ticket=" + ticket.substr(1), {}, 403},
      {"GET", "/?Ticket=" + ticket, {}, 403},
      {"GET", "/?token=" + ticket, {}, 403},
      {"GET", "/api/state", {{kTokenHeader, ticket}}, 403},
      {"GET", "/api/state?ticket=" + ticket, {}, 403},
      {"POST", "/?ticket=" + ticket, {}, 403},
      {"POST", "/api/ticket", {{kTokenHeader, ticket}}, 403},
      {"POST", "/api/ticket?token=" + kToken, {}, 403},
      {"GET", "/api/ticket", {{kTokenHeader, kToken}}, 404},
      // A valid token keeps its page; the ticket beside it is not used.
      {"GET", "/?token=" + kToken + "&ticket=" + ticket, {}, 200},
      // None of the above used the ticket up.
      {"GET", "/?ticket=" + ticket, {}, 303},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.method + " " + each.target);
    auto got = call(each.method, each.target, std::nullopt, each.headers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, each.status);
    expectSecurityHeadersFirst(*got);
  }
}

TEST_F(HandlerTest, SettingsChangeIsSavedAppliedAndSwitchesAutostart) {
  auto answer = postSettings(
      R"({"enabled":true,"start_with_linux":true,"endpoint":"  https://other.example/r  "})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->headerOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->body, "{\"status\":\"saved\"}\n");

  // The spaces around the address in the request are gone here, and the device id is the one the
  // agent already had. The same value is checked in memory and then in the file, so a change that
  // reached only one of them would fail.
  localstate::settings expected{kDevice, "https://other.example/r", true, true};
  EXPECT_EQ(config(), expected);
  auto stored = localstate::loadSettings(where);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(commandLog(), "enable\n");
  // Reporting went from off to on, which calls for a report at once and not at the next tick.
  EXPECT_EQ(reportsStarted, 1);

  // Switching autostart off again runs the opposite command.
  answer = postSettings(
      R"({"enabled":true,"start_with_linux":false,"endpoint":"https://other.example/r"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(commandLog(), "enable\ndisable\n");
  // Same endpoint, reporting on before and after: no new report.
  EXPECT_EQ(reportsStarted, 1);
}

TEST_F(HandlerTest, SettingsChangeThatLeavesAutostartAloneRunsNoCommand) {
  // Autostart is on already, so the request below asks for what is set. The empty command log
  // shows that the route compares old and new and does not simply apply what it gets.
  setConfig(false, true);
  auto answer =
      postSettings(R"({"enabled":false,"start_with_linux":true,"endpoint":"https://a.example"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(commandLog(), "");
  EXPECT_EQ(config().Endpoint, "https://a.example");
}

TEST_F(HandlerTest, FailingAutostartCommandIs500AndSavesNothing) {
  const std::string noManager =
      "autostart needs the systemd user service manager, which is not running\n";
  struct row {
    bool autostartBefore;
    userservice::unitCommand command;
    // What the command's failure says (systemctl's outcome and output).
    std::string failure;
    std::string message;
  };
  const std::vector<row> rows = {
      {false, userservice::unitCommand::enable, "exit status 3: Unit ram-tormel.service is masked.",
       "Autostart setting failed: exit status 3: Unit ram-tormel.service is masked.\n"},
      {true, userservice::unitCommand::disable,
       "exit status 1: ", "Autostart setting failed: exit status 1: \n"},
      {false, userservice::unitCommand::enable, "exit status 5: out\nerr",
       "Autostart setting failed: exit status 5: out\nerr\n"},
      // Without a user manager: switching on says so in place of the bus
      // error, whether systemctl ran or not; switching off passes it on.
      {false, userservice::unitCommand::enable,
       "Failed to connect to bus: no user service manager is running", noManager},
      {false, userservice::unitCommand::enable,
       "exit status 1: Failed to connect to bus: No medium found", noManager},
      {false, userservice::unitCommand::enable,
       "exit status 1: Failed to connect to user scope bus via local transport: No such file or "
       "directory",
       noManager},
      {true, userservice::unitCommand::disable,
       "exit status 1: Failed to connect to bus: No medium found",
       "Autostart setting failed: exit status 1: Failed to connect to bus: No medium found\n"},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.failure);
    // Has to come before failCommand(), since it also clears the prepared failures, and it removes
    // the log line of the row before.
    clearCommands();
    failCommand(each.command, each.failure);
    setConfig(false, each.autostartBefore);
    // Asks for the opposite of the current autostart value, which is what makes the route run a
    // command at all. It also changes the endpoint and switches reporting on, so the check of the
    // settings below shows that none of it was kept after the command failed.
    auto answer = postSettings(std::string(R"({"enabled":true,"start_with_linux":)") +
                               (each.autostartBefore ? "false" : "true") +
                               R"(,"endpoint":"https://b.example"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->headerOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, each.message);
    EXPECT_EQ(commandLog(), commandName(each.command) + "\n");
    EXPECT_EQ(config(), (localstate::settings{kDevice, kEndpoint, false, each.autostartBefore}));
    EXPECT_FALSE(fileExists(where.configFile));
  }
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(HandlerTest, FailedSaveSetsAutostartBackAndAnswersTheSaveError) {
  // A file where the configuration directory's parent should be: creating
  // the directory fails even for root.
  writeFile(home / "config", "in the way");
  // Gets the expected text from the same function and path that the route will use, so the
  // comparison does not depend on how the system words the error.
  auto expectedError = localstate::saveSettings(where.configFile, localstate::settings{});
  ASSERT_FALSE(expectedError.ok());

  struct row {
    bool autostartBefore;
    bool autostartAfter;
    std::string log;
  };
  // The command runs before the save, so a failed save has to be followed by the opposite command:
  // enable, then disable. When autostart was not to change, neither runs.
  const std::vector<row> rows = {
      {false, true, "enable\ndisable\n"},
      {true, false, "disable\nenable\n"},
      {false, false, ""},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.log);
    clearCommands();
    setConfig(false, each.autostartBefore);
    auto answer = postSettings(
        std::string(R"({"enabled":true,"endpoint":"https://c.example","start_with_linux":)") +
        (each.autostartAfter ? "true" : "false") + "}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, expectedError.error().text + "\n");
    EXPECT_EQ(commandLog(), each.log);
    EXPECT_EQ(config(), (localstate::settings{kDevice, kEndpoint, false, each.autostartBefore}));
  }
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(HandlerTest, ReverseCommandOutcomeIsIgnored) {
  writeFile(home / "config", "in the way");
  failCommand(userservice::unitCommand::disable, "exit status 1: cannot disable");
  // The enable works, the save fails and so does the reversal: the answer
  // still names the save.
  auto answer = postSettings(R"({"start_with_linux":true,"endpoint":"https://c.example"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  // rfind with position 0 can match only at the very start, so this asks whether the answer begins
  // with the text of the failed directory creation.
  EXPECT_EQ(answer->body.rfind("mkdir ", 0), 0u) << answer->body;
  EXPECT_EQ(commandLog(), "enable\ndisable\n");
  EXPECT_FALSE(config().StartWithLinux);
}

TEST_F(HandlerTest, RejectedSettingsBodiesChangeNothing) {
  const std::string m1 = "please enter a valid HTTPS reporting URL\n";
  const std::string m2 = "HTTPS required (HTTP allowed only on localhost)\n";
  struct row {
    std::string body;
    std::string message;
  };
  // Two stages refuse. Text that is not a complete object, a value of the wrong type or an unknown
  // member is answered with Invalid settings; device_id counts as unknown, so the id cannot be
  // changed this way. The values null and {} pass that stage and fail at the next one, because the
  // endpoint is then empty.
  const std::vector<row> rows = {
      {"", "Invalid settings\n"},
      {"not json", "Invalid settings\n"},
      {"{\"enabled\":true", "Invalid settings\n"},
      {"[true]", "Invalid settings\n"},
      {"\"text\"", "Invalid settings\n"},
      {R"({"enabled":true,"device_id":"ffffffffffffffffffffffffffffffff","endpoint":"https://a.example"})",
       "Invalid settings\n"},
      {R"({"enabled":"yes","endpoint":"https://a.example"})", "Invalid settings\n"},
      {R"({"endpoint":7})", "Invalid settings\n"},
      {R"({"extra":null,"endpoint":"https://a.example"})", "Invalid settings\n"},
      {"null", m1},
      {"{}", m1},
      {R"({"enabled":true,"endpoint":"   "})", m1},
      {R"({"endpoint":"https://a.example/?q=1"})", m1},
      {R"({"endpoint":"https://user@a.example/"})", m1},
      {R"({"endpoint":"http://example.com/r"})", m2},
      {R"({"endpoint":"ftp://a.example/r"})", m2},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.body);
    auto answer = postSettings(each.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->headerOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, each.message);
  }
  // Checked once after the loop, which is enough: any row that had changed something would have
  // left its trace in the settings, the file, the command log or the count.
  EXPECT_EQ(config(), (localstate::settings{kDevice, kEndpoint, false, false}));
  EXPECT_FALSE(fileExists(where.configFile));
  EXPECT_EQ(commandLog(), "");
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(HandlerTest, AcceptedSettingsBodiesFollowTheDecodingRules) {
  struct row {
    std::string body;
    localstate::settings expected;
  };
  // The rows build on one another. The second switches reporting on, so the null in the third
  // shows that a missing value means false and not the value from before. Of repeated members the
  // last one wins, names match in any letter case, and the trimming covers U+00A0 and U+3000 as
  // well as plain spaces.
  const std::vector<row> rows = {
      {R"({"endpoint":"https://a.example"} and then anything)",
       {kDevice, "https://a.example", false, false}},
      {R"({"ENDPOINT":"https://a.example","Enabled":true})",
       {kDevice, "https://a.example", true, false}},
      {R"({"enabled":null,"endpoint":"https://a.example"})",
       {kDevice, "https://a.example", false, false}},
      {R"({"enabled":true,"enabled":false,"endpoint":"https://x.example","endpoint":"https://a.example"})",
       {kDevice, "https://a.example", false, false}},
      {R"({"endpoint":"\u00a0https://a.example/\u3000"})",
       {kDevice, "https://a.example/", false, false}},
      {R"({"endpoint":"http://localhost:9/r"})", {kDevice, "http://localhost:9/r", false, false}},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.body);
    auto answer = postSettings(each.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(config(), each.expected);
    auto stored = localstate::loadSettings(where);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, each.expected);
  }
}

TEST_F(HandlerOverLoopback, SettingsBodyPastTheLimitClosesTheConnection) {
  // Exactly at the limit is still read.
  std::string fits = R"({"endpoint":"https://a.example"})";
  // Pads with spaces to exactly 4096 bytes, the largest body that is read whole. Spaces after the
  // value do not change what it says.
  fits.append(kSettingsBodyLimit - fits.size(), ' ');
  auto answer = postSettings(fits);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // More than 5000 bytes, with the address running past byte 4096. What is kept ends inside the
  // string, so the value is incomplete and has to be refused.
  const std::string tooLong =
      R"({"endpoint":"https://b.example/)" + std::string(5000, 'a') + R"("})";
  // The same body arrives in two framings. The second one is written out by hand as a chunked
  // request: its chunk size 1388 is hexadecimal for 5000, the length that substr takes, and the
  // zero chunk ends it.
  const std::vector<std::string> requests = {
      buildRequest("POST", "/api/settings", {{kTokenHeader, kToken}}, tooLong),
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kTokenHeader) + ": " +
          kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + tooLong.substr(0, 5000) +
          "\r\n0\r\n\r\n",
  };
  for (const auto& request : requests) {
    loopbackConnection client(port);
    ASSERT_TRUE(client.send(request));
    answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->body, "Invalid settings\n");
    // The rest of the body has not been taken, and on a connection left open it would be read as
    // the start of the next request.
    EXPECT_EQ(answer->headerOr("Connection"), "close");
    EXPECT_TRUE(client.waitClosed(2s));
  }
  EXPECT_EQ(config().Endpoint, "https://a.example");

  // A value that ends within the limit is still taken; what follows it is
  // ignored, and the connection still closes.
  std::string endsInTime = R"({"endpoint":"https://c.example"})" + std::string(5000, ' ');
  loopbackConnection client(port);
  ASSERT_TRUE(
      client.send(buildRequest("POST", "/api/settings", {{kTokenHeader, kToken}}, endsInTime)));
  answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "{\"status\":\"saved\"}\n");
  EXPECT_EQ(answer->headerOr("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(2s));
  EXPECT_EQ(config().Endpoint, "https://c.example");
}

TEST_F(HandlerTest, ReportsStartAndStopByTheOldAndNewSettings) {
  struct row {
    std::string name;
    bool enabledBefore;
    std::string endpointBefore;
    bool enabledAfter;
    std::string endpointAfter;
    bool starts;
    bool cancels;
  };
  const std::string a = "https://a.example/r";
  const std::string b = "https://b.example/r";
  // A new endpoint while reporting stays on starts a report but does not cancel the attempt under
  // way; only switching off cancels. Endpoints are compared as text, so A.example and a.example
  // count as different although they name the same host.
  const std::vector<row> rows = {
      {"on, same endpoint", true, a, true, a, false, false},
      {"on, other endpoint", true, a, true, b, true, false},
      {"on, endpoint differs only in case", true, a, true, "https://A.example/r", true, false},
      {"off to on, same endpoint", false, a, true, a, true, false},
      {"on to off", true, a, false, a, false, true},
      {"off, other endpoint", false, a, false, b, false, true},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.name);
    // An attempt under way, claimed while reporting was on; switching off
    // has cancelled it already, as it does in every case.
    setConfig(true, false, each.endpointBefore);
    auto claimed = self->report.claim();
    ASSERT_TRUE(claimed);
    // Keeps its own share of the cancellation, so it can be asked whether it fired whatever the
    // report state does with the claim.
    const std::shared_ptr<cancellation> inFlight = claimed->cancel;
    setConfig(each.enabledBefore, false, each.endpointBefore);
    // In the rows that begin with reporting off, the setConfig() just above has fired the
    // cancellation already, so the request itself cannot be credited with it.
    const bool cancelledBefore = !each.enabledBefore;
    ASSERT_EQ(inFlight->fired(), cancelledBefore);
    int before = reportsStarted;
    auto answer =
        postSettings(std::string(R"({"enabled":)") + (each.enabledAfter ? "true" : "false") +
                     R"(,"endpoint":")" + each.endpointAfter + R"("})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(reportsStarted - before, each.starts ? 1 : 0);
    EXPECT_EQ(inFlight->fired(), cancelledBefore || each.cancels);
    // Firing leaves the handle for the attempt itself to let go.
    EXPECT_TRUE(self->report.snapshot().running);
    EXPECT_TRUE(self->report.snapshot().pending);
    // Ends the claimed attempt so that the next row can claim one; as long as an attempt is
    // running, a further claim is not given.
    self->report.finish(Status{});
  }
}

TEST_F(HandlerTest, ReportNowNeedsReportingOnAndIgnoresTheBody) {
  auto answer = call("POST", "/api/send", std::string("{}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "Enable contribution first\n");
  EXPECT_EQ(reportsStarted, 0);

  setConfig(true, false);
  // A JSON body, a broken one and none at all must give the same answer. The hook only counts
  // here, so three requests make three starts; no attempt is running that could make a later one
  // be dropped.
  for (std::optional<std::string> body :
       {std::optional<std::string>("{}"), std::optional<std::string>("not even json"),
        std::optional<std::string>()}) {
    answer = call("POST", "/api/send", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->body, "{\"status\":\"sending\"}\n");
  }
  EXPECT_EQ(reportsStarted, 3);
}

TEST_F(HandlerTest, UninstallWithFailingDisableIs500AndChangesNothing) {
  // With the first step of the uninstall failing, the answer must come back as an error before
  // anything is removed. The configuration file written below is there to show that it survived.
  failCommand(userservice::unitCommand::disable, "exit status 4: nope");
  ::mkdir((home / "config").c_str(), 0700);
  ::mkdir(where.configDir.c_str(), 0700);
  writeFile(where.configFile, "{}");
  auto answer = call("POST", "/api/uninstall", std::string("{}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  expectSecurityHeadersFirst(*answer);
  EXPECT_EQ(answer->body, "Cannot disable autostart: exit status 4: nope\n");
  EXPECT_EQ(commandLog(), "disable\n");
  // Nothing to wait on: no task may start. Past its pause, had one started.
  std::this_thread::sleep_for(2 * kEndDelay);
  EXPECT_TRUE(fileExists(where.configFile));
  // Still serving, with no uninstall under way.
  EXPECT_FALSE(self->uninstalling);
  EXPECT_EQ(call("GET", "/api/state")->status, 200);
}

// Requests that run side by side with each other and with report attempts:
// the thread-sanitizer run selects these by name. Attempts run on real
// threads here, joined before the record goes away.
class HandlerConcurrency : public HandlerOverLoopback {
 protected:
  void SetUp() override {
    HandlerOverLoopback::SetUp();
    // Put in after the base class has started the server but before any request is sent. The
    // threads are collected under a mutex because requests on different workers may start attempts
    // at the same time.
    self->startReport = [this](trigger) {
      ++reportsStarted;
      std::lock_guard lock(attemptsMu);
      attempts.emplace_back([this] { self->reportOnce(); });
    };
  }

  void TearDown() override {
    // Released first, so that uploads still held by the sink can finish; otherwise the joins below
    // could take as long as the sink holds them. The sink itself goes last, once no attempt can be
    // talking to it.
    if (sink) {
      sink->release();
    }
    // No request can start another attempt once the server has stopped.
    HandlerOverLoopback::TearDown();
    std::lock_guard lock(attemptsMu);
    for (auto& each : attempts) {
      each.join();
    }
    sink.reset();
  }

  std::string settingsBody(bool enabled, const std::string& endpoint) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
           R"(,"start_with_linux":false,"endpoint":")" + endpoint + "\"}";
  }

  std::unique_ptr<testing::heldSink> sink;
  std::mutex attemptsMu;
  std::vector<std::thread> attempts;
};

TEST_F(HandlerConcurrency, SettingsChangesDuringUploadsCancelAndRestartCleanly) {
  // The sink holds every upload far past the test: only cancellation ends one.
  sink = std::make_unique<testing::heldSink>(20s);
  const std::vector<std::string> endpoints = {sink->url("/a"), sink->url("/b")};
  // The only values of last_error that a poll may see: none yet, or a cancellation for one of the
  // two addresses. A timeout or a connection error would show that an attempt ended in some other
  // way.
  const std::vector<std::string> allowed = {"", "Post \"" + endpoints[0] + "\": request canceled",
                                            "Post \"" + endpoints[1] + "\": request canceled"};

  // The page's poll, on one kept-alive connection, all through the changes.
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::vector<std::string> badPolls;
  // Only this thread touches badPolls until it has been joined, so the vector needs no lock. It
  // opens a new connection only after losing the old one, so most of the run goes over one
  // connection.
  std::thread poller([&] {
    std::unique_ptr<loopbackConnection> connection;
    while (!done.load()) {
      if (!connection || !connection->connected()) {
        connection = std::make_unique<loopbackConnection>(port);
      }
      auto answer = connection->send(buildRequest("GET", "/api/state", {{kTokenHeader, kToken}}))
                        ? connection->readAnswer()
                        : std::nullopt;
      if (!answer || answer->status != 200) {
        badPolls.push_back(answer ? answer->statusLine : "no answer");
        connection.reset();
        continue;
      }
      // Parses without exceptions: broken JSON gives a discarded value that is recorded as a bad
      // poll. An exception leaving a thread's function would end the whole test program.
      auto value = nlohmann::json::parse(answer->body, nullptr, false);
      if (value.is_discarded() || !value.contains("last_error") ||
          std::find(allowed.begin(), allowed.end(), value["last_error"].get<std::string>()) ==
              allowed.end()) {
        badPolls.push_back(answer->body);
      }
      ++polls;
    }
  });

  constexpr std::size_t kRounds = 12;
  for (std::size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string& endpoint = endpoints[round % 2];
    auto on = postSettings(settingsBody(true, endpoint));
    ASSERT_TRUE(on);
    ASSERT_EQ(on->status, 200) << on->body;
    // Waits until this round's upload has reached the sink. Switching off sooner could cancel the
    // attempt before it connected, and the sink would then see fewer than twelve uploads.
    ASSERT_TRUE(sink->waitTaken(round + 1, 5s));
    // A report-now while the upload waits is dropped: one attempt at a time.
    auto now = call("POST", "/api/send");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 200);

    auto off = postSettings(settingsBody(false, endpoint));
    ASSERT_TRUE(off);
    ASSERT_EQ(off->status, 200) << off->body;
    // Long before the sink or the attempt's own deadline would end it.
    ASSERT_TRUE(eventually([&] { return !self->state().Reporting; }, 3s));
    EXPECT_EQ(self->state().LastError, "Post \"" + endpoint + "\": request canceled");
  }
  done = true;
  poller.join();

  EXPECT_GT(polls.load(), 0);
  EXPECT_TRUE(badPolls.empty()) << badPolls.front();
  std::vector<std::string> targets = sink->targets();
  ASSERT_EQ(targets.size(), kRounds);
  for (std::size_t round = 0; round < kRounds; ++round) {
    EXPECT_EQ(targets[round], round % 2 ? "/b" : "/a") << round;
  }
  // Two starts a round, one from switching on and one from the report-now request, so 24 in all.
  // The sink saw only 12 uploads, which shows that the second start of each round was dropped.
  EXPECT_EQ(reportsStarted.load(), static_cast<int>(2 * kRounds));
}

TEST_F(HandlerConcurrency, SlowAutostartCommandDelaysNeitherA403NorThePage) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Takes the shared future by value, so it holds its own copy. The promise can be set only once,
  // so this case allows a single command; the request below changes autostart once and runs
  // exactly one.
  runWhileCommand([&entered, released] {
    entered.set_value();
    released.wait();
  });
  // Runs on another thread, because the answer to this request does not come until the command is
  // released further down.
  auto change = std::async(std::launch::async, [this] {
    return postSettings(R"({"start_with_linux":true,"endpoint":"https://a.example"})");
  });
  // Wait until the command runs, with the agent's lock held.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(commandLog(), "enable\n");

  // Both come back while the command still holds the change.
  auto refused = call("GET", "/api/state", std::nullopt, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto page = call("GET", "/?token=" + kToken, std::nullopt, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Without this the case would prove nothing: it shows that the change was still waiting after
  // both other answers had arrived.
  EXPECT_EQ(change.wait_for(0s), std::future_status::timeout);

  // Has to come before get(), which waits for an answer that depends on the command going on.
  release.set_value();
  auto saved = change.get();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
}

// ---- The two requests that end the process, each in a child process ----

struct childOutcome {
  // Stays at -1 when the child did not exit by itself, for example when a signal ended it, so it
  // cannot be taken for an exit code.
  int status = -1;
  // From before the fork, which comes before any pause of the child, and
  // from the answer read here, which comes after the pause began: the
  // first bounds the pause from below, the second from above.
  long afterForkMs = -1;
  long afterAnswerMs = -1;
  std::string answer;
};

// Runs one request through the handler in a forked child and waits for the
// child to end (at most 5 s). The child's service manager commands go to
// commandFile, one name a line.
childOutcome endInChild(const localstate::paths& where, const std::string& target,
                        const std::string& commandFile) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return {};
  }
  // Read before the fork, so the time until the child's end includes the whole pause and the lower
  // bound cannot fail because of slow scheduling.
  auto forked = clock_type::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Built in the child and not before the fork: only the calling thread is carried over by fork,
    // so whatever the agent starts has to start in this process.
    agent self(localstate::settings{kDevice, kEndpoint, false, false}, where);
    self.token = kToken;
    self.port = 8080;
    // Writes to a file because the child's memory is its own: a counter or string changed here
    // would never be seen by the parent.
    self.unitCommand = [commandFile](userservice::unitCommand command, commandOutput) -> Status {
      std::ofstream(commandFile, std::ios::app) << commandName(command) << "\n";
      return {};
    };
    httpRequest request;
    request.method = "POST";
    request.target = target;
    request.headers = {{"Host", "127.0.0.1:8080"}, {kTokenHeader, kToken}};
    const httpResponse response = self.handle(self.parse(request), request);
    std::string text = std::to_string(response.status) + " " + response.body;
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::close(pipeFds[1]);
    // Keeps the child alive after the answer so that the agent's own task gets to end it.
    // Returning from here would run the rest of the test program a second time.
    std::this_thread::sleep_for(5s);
    _exit(99);  // the task should have ended the process long before
  }
  ::close(pipeFds[1]);
  childOutcome outcome;
  char buffer[256];
  ssize_t n;
  // Ends at end of file, which comes only when every copy of the write end is closed. That is why
  // the parent closes its own copy first, and why the child closes its copy right after writing
  // and not when it exits.
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    outcome.answer.append(buffer, static_cast<std::size_t>(n));
  }
  auto answered = clock_type::now();
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.afterAnswerMs = msSince(answered);
  outcome.afterForkMs = msSince(forked);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(EndingRequests, StopAnswersThenEndsTheProcessAbout250msLater) {
  tempDir home;
  auto where = localstate::pathsFor(home.path(), home / "config", home / "state");
  ::mkdir((home / "state").c_str(), 0700);
  ::mkdir(where.stateDir.c_str(), 0700);
  // Made so that its survival can be checked: stopping leaves the session file where it is, while
  // uninstalling removes it.
  writeFile(where.sessionFile, "{}");
  auto outcome = endInChild(where, "/api/exit", home / "commands");
  EXPECT_EQ(outcome.answer, "200 {\"status\":\"stopped\"}\n");
  EXPECT_EQ(outcome.status, 0);
  // After the pause, and ended by it: no shutdown deadline is waited for.
  EXPECT_GE(std::chrono::milliseconds(outcome.afterForkMs), kEndDelay);
  // The upper bound leaves out the shutdown deadline: if the process waited for it in full on top
  // of the pause, this would fail.
  EXPECT_LT(std::chrono::milliseconds(outcome.afterAnswerMs), kEndDelay + kShutdownDeadline);
  EXPECT_TRUE(fileExists(where.sessionFile));
  EXPECT_FALSE(fileExists(home / "commands"));
}

TEST(EndingRequests, UninstallDisablesRemovesTheFilesAndEnds) {
  tempDir home;
  auto where = localstate::pathsFor(home.path(), home / "config", home / "state");
  for (const std::string dir : {"config", "config/ram-tormel", "state", "state/ram-tormel",
                                ".local", ".local/bin", "config/systemd", "config/systemd/user"}) {
    ::mkdir((home / dir).c_str(), 0700);
  }
  std::string history = localstate::historyFileOf(where);
  // Each file gets some content so that its absence afterwards means it was deleted. The check at
  // the end adds the two directories of the agent itself, which have to go as well.
  for (const auto* file : {&where.configFile, &where.sessionFile, &where.lockFile, &where.exeFile,
                           &where.unitFile, &history}) {
    writeFile(*file, "x");
  }
  auto outcome = endInChild(where, "/api/uninstall", home / "commands");
  EXPECT_EQ(outcome.answer, "200 {\"status\":\"uninstalling\"}\n");
  EXPECT_EQ(outcome.status, 0);
  // After the pause, and ended by it: no shutdown deadline is waited for.
  EXPECT_GE(std::chrono::milliseconds(outcome.afterForkMs), kEndDelay);
  EXPECT_LT(std::chrono::milliseconds(outcome.afterAnswerMs), kEndDelay + kShutdownDeadline);
  for (const auto* gone : {&where.configFile, &where.sessionFile, &where.lockFile, &where.exeFile,
                           &where.unitFile, &history, &where.configDir, &where.stateDir}) {
    EXPECT_FALSE(fileExists(*gone)) << *gone;
  }
  // The order is checked along with the commands: autostart is disabled first and the manager
  // reloads its units afterwards.
  EXPECT_EQ(readFile(home / "commands"), "disable\ndaemon-reload\n");
}

// The report schedule with a period of 200 ms in place of five minutes,
// against a sink that answers at once. The server has one worker, so the
// calls of the ticks come one after another and each one's attempt ends
// before the next call: every call while reporting is on is one upload.
class ReportSchedule : public ::testing::Test {
 protected:
  static constexpr auto kPeriod = 200ms;

  struct call {
    bool enabled;
    std::size_t uploads;
  };

  void SetUp() override {
    sink.release();
    where = localstate::pathsFor(home.path(), home / "config", home / "state");
    self = std::make_unique<agent>(localstate::settings{kDevice, sink.url("/tick"), true, false},
                                   where);
    self->token = kToken;
    self->readMemory = []() -> Result<meminfo::memory> {
      return meminfo::memory{8ull << 30, 3ull << 30};
    };
    // Makes the attempt on the calling thread and not on a new one, so a call returns only when
    // its upload is over. The count before and after in onCall() relies on this.
    self->startReport = [this](trigger) { onCall(); };
    listenFd = tormel::testing::loopbackListener();
    ASSERT_GE(listenFd, 0);
    serverOptions options = apiServerOptions(*self);
    // A single worker puts the calls one behind another. With more, two ticks could overlap and an
    // upload could be counted for the wrong call.
    options.workerThreads = 1;
    auto made = localServer::create(listenFd, apiHandler(*self), std::move(options));
    ASSERT_TRUE(made.ok()) << made.error().text;
    server = *made;
  }

  void TearDown() override {
    if (server) {
      server->shutdown(0ms);
      // The serving thread starts in the test body and not in SetUp, so a case that failed earlier
      // has a server but no thread to join.
      if (serving.joinable()) {
        serving.join();
      }
      server->stopTicks();
      server->drain();
    }
    if (listenFd >= 0) {
      ::close(listenFd);
    }
  }

  // Each call makes the attempt that the agent's own would start, then
  // switches reporting as planned for the calls after it.
  void onCall() {
    // Read before the attempt, since the plan may switch reporting further down and the entry has
    // to say what held during this call.
    const bool enabled = self->report.reportingOn();
    const std::size_t before = sink.targets().size();
    self->reportOnce();
    const std::size_t uploads = sink.targets().size() - before;
    std::lock_guard lock(callsMu);
    calls.push_back({enabled, uploads});
    // The entry for this call has been added already, so calls.size() is the index of the next
    // one: after the first call it is 1 and plan[1] switches reporting off. Past the end of the
    // plan nothing changes any more, and reporting stays off as its last entry says.
    if (calls.size() < plan.size()) {
      const bool next = plan[calls.size()];
      EXPECT_TRUE(self->report.change([next](const localstate::settings& current) {
        localstate::settings changed = current;
        changed.Enabled = next;
        return Result<localstate::settings>(changed);
      }));
    }
    callsChanged.notify_all();
  }

  bool waitCalls(std::size_t count) {
    std::unique_lock lock(callsMu);
    // Eleven calls, one at the start and ten at 200 ms each, take about two seconds; the 30
    // seconds are only there for a slow machine.
    return callsChanged.wait_for(lock, 30s, [&] { return calls.size() >= count; });
  }

  // Reporting on at start; off for three ticks, on for four, off for three.
  const std::vector<bool> plan = {true, false, false, false, true, true,
                                  true, true,  false, false, false};
  testing::heldSink sink{0ms};
  tempDir home;
  localstate::paths where;
  std::unique_ptr<agent> self;
  int listenFd = -1;
  std::shared_ptr<localServer> server;
  std::thread serving;
  std::mutex callsMu;
  std::condition_variable callsChanged;
  std::vector<call> calls;
};

TEST_F(ReportSchedule, OneAttemptPerTickWhileOnNoneWhileOffAndTheNextTickAfterSwitchingOn) {
  // On at start: the first attempt comes at once, before any tick.
  reportLoop(*self, *server, kPeriod);
  {
    // Checked before the server runs, so the one call recorded here can only be the immediate one
    // made by reportLoop() itself.
    std::lock_guard lock(callsMu);
    ASSERT_EQ(calls.size(), 1u);
  }
  serving = std::thread([this] { (void)server->serve(); });
  ASSERT_TRUE(waitCalls(plan.size()));
  // Held for the rest of the case, because the ticks go on and a further call would otherwise
  // append to the vector while it is read.
  std::lock_guard lock(callsMu);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(calls[k].enabled, plan[k]);
    EXPECT_EQ(calls[k].uploads, plan[k] ? 1u : 0u);
  }
  std::vector<std::string> targets = sink.targets();
  // The plan has five entries that are on: the first one and the four in its middle. Ticks that
  // come after the plan find reporting off and add no upload, so the count is exact however late
  // it is read.
  EXPECT_EQ(targets, std::vector<std::string>(5, "/tick"));
}

}  // namespace
}  // namespace tormel::agent
