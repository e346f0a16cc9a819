// What any local peer can send the running agent: headers past the limit,
// bodies past what their route keeps, hundreds of requests queued behind a
// settings change stuck in systemctl, floods of bodies and unfinished
// headers, and all of it with no thread to be had. None of it ends the
// agent, and its threads and memory stay bounded.

#include "fault_support.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tormel::testing {
namespace {

constexpr long kMostThreads = 32;
// Requests that wait at once: far more than the agent's threads, fewer than
// its connection cap of 128, which a test of its own covers.
constexpr std::size_t kWaitingRequests = 120;
constexpr long kMostPeakKB = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds judge no memory figure, and at their speed, beside the
// rest of the suite, 120 MiB of bodies can outlast a request's 8 seconds,
// which then ends the connection before its answer. A fifth of the flood
// still runs every path under the sanitizer.
constexpr std::size_t kFloodConnections = 100;
#else
// As many as the agent's cap lets it hold at once (less the check beside).
constexpr std::size_t kFloodConnections = 120;
#endif

const std::string kClosedEndpoint = "http://127.0.0.1:9/api/ram/report";

std::string pageTarget(const sessionRecord& session) {
  return "/?token=" + session.token;
}

// The five fixed headers lead every answer, the agent's own 431 and 503
// included.
void expectSecurityHeaders(const httpAnswer& answer) {
  const char* const names[] = {"Cache-Control", "Referrer-Policy", "X-Content-Type-Options",
                               "X-Frame-Options", "Content-Security-Policy"};
  ASSERT_GE(answer.headers.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(answer.headers[i].first, names[i]);
  }
}

// The page and the API answer as before.
void expectServing(const sessionRecord& session) {
  auto page = testing::exchange(session.port, buildRequest("GET", pageTarget(session)));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headerOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(fetchSnapshot(session));
}

// The log holds the start-up line and nothing else.
void expectOneLogLine(const backgroundProcess& agent) {
  std::string err = agent.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("RAM Tormel Linux agent active"), std::string::npos) << err;
}

// Cookie fields of about 4,000 bytes until the header block holds at least
// `total` bytes.
headerList cookiesOf(std::size_t total) {
  headerList fields;
  for (std::size_t size = 0, i = 0; size < total; size += 4000, ++i) {
    fields.emplace_back("Cookie", "c" + std::to_string(i) + "=" + std::string(3980, 'c'));
  }
  return fields;
}

TEST(PeerHeaders, HeadersPastTheLimitGet431AndACloseAndTheAgentServesOn) {
  agentHome user;
  user.writeSettings(false, false, kClosedEndpoint);
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  std::string manyFields = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (manyFields.size() <= (1u << 20)) {
    manyFields += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  }
  struct oversized {
    const char* name;
    std::string request;
  };
  const oversized cases[] = {
      {"field value of 65,534 bytes",
       buildRequest("GET", "/api/state",
                    {{kTokenHeader, session->token}, {"X-Long", std::string(65534, 'v')}})},
      {"field name of 70,000 bytes",
       buildRequest("GET", "/api/state",
                    {{kTokenHeader, session->token}, {std::string(70000, 'n'), "v"}})},
      {"header block past 1 MiB", manyFields + "\r\n"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    loopbackConnection client(session->port);
    ASSERT_TRUE(client.send(each.request));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(answer->headerOr("Connection"), "close");
    expectSecurityHeaders(*answer);
    EXPECT_TRUE(client.waitClosed(5s));
    expectServing(*session);
  }
  EXPECT_FALSE(agent->waitExit(0ms));
  expectOneLogLine(*agent);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
}

TEST(PeerHeaders, FortyEightKiBOfHeadersWithTheTokenStillGetThePage) {
  agentHome user;
  user.writeSettings(false, false, kClosedEndpoint);
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  std::string request = buildRequest("GET", pageTarget(*session), cookiesOf(48u << 10));
  ASSERT_GE(request.size(), 48u << 10);
  auto page = testing::exchange(session->port, request);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(session->token), std::string::npos);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
}

TEST(PeerBodies, ASettingsBodyIsJudgedByItsFirstBytesWhateverLengthWasDeclared) {
  agentHome user;
  user.writeSettings(false, false, kClosedEndpoint);
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  struct declared {
    const char* name;
    std::size_t length;
    std::string endpoint;
  };
  const declared cases[] = {
      {"exactly 1 MiB", 1u << 20, "https://one.example/api/ram/report"},
      {"1 MiB and one byte", (1u << 20) + 1, "https://two.example/api/ram/report"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    std::string body = settingsBody(false, false, each.endpoint);
    body.append(each.length - body.size(), ' ');
    loopbackConnection client(session->port);
    ASSERT_TRUE(client.send(buildRequest(
        "POST", "/api/settings",
        {{kTokenHeader, session->token}, {"Content-Type", "application/json"}}, body)));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, "{\"status\":\"saved\"}\n");
    // Past what the route keeps: the connection ends after the answer.
    EXPECT_TRUE(client.waitClosed(5s));
    EXPECT_NE(readFile(user.settingsFile()).find(each.endpoint), std::string::npos);
  }
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
}

// A fake systemctl whose enable waits until the test lets it go (or 60 s).
void holdEnable(agentHome& user) {
  writeFakeTool(user.bin, "systemctl",
                "d=$(dirname \"$0\")\n"
                "echo \"$*\" >> \"$d/log\"\n"
                "if [ \"$2\" = enable ]; then\n"
                "  i=0\n"
                "  while [ ! -f \"$d/go\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                "fi\n"
                "exit 0\n");
}

// Many token-bearing state requests at once, each on its own connection.
std::vector<std::unique_ptr<loopbackConnection>> stateRequests(const sessionRecord& session,
                                                               std::size_t count) {
  std::vector<std::unique_ptr<loopbackConnection>> open;
  for (std::size_t i = 0; i < count; ++i) {
    open.push_back(std::make_unique<loopbackConnection>(session.port));
    EXPECT_TRUE(
        open.back()->send(buildRequest("GET", "/api/state", {{kTokenHeader, session.token}})))
        << "request " << i;
  }
  return open;
}

TEST(PeerQueueConcurrency, StateRequestsBehindAStuckSystemctlWaitOnNoThreadOfTheirOwn) {
  raiseDescriptorLimit();
  agentHome user;
  holdEnable(user);
  user.writeSettings(false, false, kClosedEndpoint);
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  loopbackConnection change(session->port);
  ASSERT_TRUE(change.send(
      buildRequest("POST", "/api/settings", {{kTokenHeader, session->token}},
                   settingsBody(false, true, "https://reports.example/api/ram/report"))));
  ASSERT_TRUE(eventually([&] { return !user.systemctlLog().empty(); }, 5s));

  // Within the agent's connection cap, with room for the calls beside them.
  auto waiting = stateRequests(*session, kWaitingRequests);
  long mostThreads = 0;
  auto sample = [&] {
    mostThreads = std::max(mostThreads, statusFieldKB(agent->pid(), "Threads:"));
  };
  for (int i = 0; i < 20; ++i) {
    sample();
    std::this_thread::sleep_for(25ms);
  }

  // The I/O thread answers what needs no lock at once.
  auto refused = testing::exchange(session->port, buildRequest("GET", "/api/state"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto page = testing::exchange(session->port, buildRequest("GET", pageTarget(*session)));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  sample();
  EXPECT_FALSE(change.readAnswer(0ms));

  writeFile(user.bin + "/go", "");
  auto saved = change.readAnswer();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body, "{\"status\":\"saved\"}\n");
  std::size_t answered = 0;
  for (auto& each : waiting) {
    auto answer = each->readAnswer();
    answered += answer && answer->status == 200 && parseSnapshot(answer->body) ? 1 : 0;
    sample();
  }
  std::cout << "threads at most " << mostThreads << " with " << kWaitingRequests
            << " state requests waiting\n";
  EXPECT_EQ(answered, waiting.size());
  EXPECT_GT(mostThreads, 0);
  EXPECT_LE(mostThreads, kMostThreads);
  expectOneLogLine(*agent);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
}

TEST(PeerThreads, WithNoThreadToBeHadTheAgentAnswers200Or503AndServesOn) {
  raiseDescriptorLimit();
  agentHome user;
  // Reporting on: the attempt at start cannot get its thread either.
  user.writeSettings(true, false, kClosedEndpoint);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit runs on a thread of its own, which the limit
  // forbids too.
  user.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  // An id of its own: the limit counts every process of that user, so no
  // other test may run as it.
  const std::string other = std::to_string(spareUserId());
  processOptions chown;
  chown.args = {"/bin/chown", "-R", other + ":" + other, user.home.path()};
  chown.env = minimalEnv(user.home.path());
  ASSERT_EQ(runProcess(chown).exitStatus, 0);
  // The limit counts every process and thread of the user, so with one
  // allowed the agent can make none.
  // The agent serves only its own account's connections: the test's are
  // made as that account's too.
  connectingAccount() = static_cast<uid_t>(std::stoul(other));
  struct restoreAccount {
    ~restoreAccount() { connectingAccount() = ::getuid(); }
  } restore;
  backgroundProcess agent({"/usr/bin/prlimit", "--nproc=1", "/usr/bin/setpriv", "--reuid=" + other,
                           "--regid=" + other, "--clear-groups", agentExecutable(), "run"},
                          user.env, user.home / "agent.out", user.home / "agent.err");
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent.err();

  auto state = fetchSnapshot(*session);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["last_error"],
            "cannot start the report attempt: Resource temporarily unavailable");
  EXPECT_EQ((*state)["reporting"], false);

  auto waiting = stateRequests(*session, kWaitingRequests);
  std::size_t ok = 0, unavailable = 0;
  for (auto& each : waiting) {
    auto answer = each->readAnswer();
    ASSERT_TRUE(answer);
    ok += answer->status == 200 ? 1 : 0;
    unavailable += answer->status == 503 ? 1 : 0;
  }
  EXPECT_EQ(ok + unavailable, waiting.size());
  // Work that needs a worker finds none.
  auto send = apiCall(*session, "POST", "/api/send", std::string("{}"));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->status, 503);
  EXPECT_EQ(send->body, "503 Service Unavailable");
  expectSecurityHeaders(*send);
  std::cout << ok << " answered 200, " << unavailable << " 503\n";

  EXPECT_FALSE(agent.waitExit(0ms));
  expectServing(*session);
  // The start-up line, and the one that says reports fail.
  const std::string err = agent.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("RAM Tormel Linux agent active"), std::string::npos) << err;
  EXPECT_NE(err.find("RAM reports are failing: cannot start the report attempt: "),
            std::string::npos)
      << err;
  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(agent.waitExit(5s), 0) << agent.err();
}

// Sends each of the connections its request at once, as fast as the agent
// takes them: all are under way together, and none waits on another, so the
// whole flood ends within the agent's request time-out on a busy machine
// too, where sending in turns would wait for a wake-up of the agent per
// turn and connection.
void sendAtOnce(std::vector<std::unique_ptr<loopbackConnection>>& open,
                const std::vector<std::string>& requests) {
  std::vector<std::size_t> sent(open.size(), 0);
  int idleSeconds = 0;
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> whose;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (sent[i] < requests[i].size()) {
        waiting.push_back({open[i]->fd(), POLLOUT, 0});
        whose.push_back(i);
      }
    }
    if (waiting.empty()) {
      return;
    }
    // A connection that the agent stopped reading without closing fails
    // the test later, by its missing answer; a minute without progress
    // ends the sending.
    int ready = ::poll(waiting.data(), waiting.size(), 1000);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    idleSeconds = ready == 0 ? idleSeconds + 1 : 0;
    if (idleSeconds >= 60) {
      return;
    }
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) {
        continue;
      }
      std::size_t i = whose[k];
      auto went = open[i]->sendSome(std::string_view(requests[i]).substr(sent[i]));
      sent[i] = went ? sent[i] + *went : requests[i].size();
    }
  }
}

struct flood {
  const char* name;
  // The request of connection i, whole or (for the unfinished header) only
  // its start.
  std::string (*request)(const sessionRecord& session, std::size_t i);
  bool answered;
};

std::string bodyOfOneMiB(const sessionRecord& session, std::size_t i) {
  std::string body(1u << 20, 'b');
  return i % 2 == 0 ? buildRequest("POST", "/api/settings", {}, body)
                    : buildRequest("POST", "/api/send", {{kTokenHeader, session.token}}, body);
}

std::string unfinishedHeader(const sessionRecord&, std::size_t i) {
  // Half as one long field, half as many short ones that the parser reads
  // and keeps as they come.
  std::string start = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (i % 2 == 0) {
    return start + "X-Long: " + std::string(60000, 'h');
  }
  while (start.size() < 60000) {
    start += "X-Short: " + std::string(100, 'h') + "\r\n";
  }
  return start;
}

TEST(PeerFloods, PeakMemoryStaysSmallUnderFloodsOfBodiesAndUnfinishedHeaders) {
  if (raiseDescriptorLimit() < 600) {
    GTEST_SKIP() << "the descriptor limit is below 600";
  }
  const flood floods[] = {
      {"bodies of 1 MiB", bodyOfOneMiB, true},
      {"unfinished headers of 60 KB", unfinishedHeader, false},
  };
  for (const auto& each : floods) {
    SCOPED_TRACE(each.name);
    agentHome user;
    user.writeSettings(false, false, kClosedEndpoint);
    auto agent = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();

    // Every request is made before the first connection: the agent's time
    // for a header runs from the connection's accept, and making 100 MiB
    // of requests can take seconds on a busy machine.
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < kFloodConnections; ++i) {
      requests.push_back(hostWithPort(each.request(*session, i), session->port));
    }
    std::vector<std::unique_ptr<loopbackConnection>> open;
    for (std::size_t i = 0; i < kFloodConnections; ++i) {
      open.push_back(std::make_unique<loopbackConnection>(session->port));
      ASSERT_TRUE(open.back()->connected()) << i;
    }
    sendAtOnce(open, requests);
    std::size_t answers = 0;
    if (each.answered) {
      for (std::size_t i = 0; i < open.size(); ++i) {
        auto answer = open[i]->readAnswer();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, i % 2 == 0 ? 403 : 400) << i;
        ++answers;
      }
    } else {
      // Held until the header time-out closes them; the agent serves on.
      expectServing(*session);
    }
    long peakKB = statusFieldKB(agent->pid(), "VmHWM:");
    std::cout << each.name << ": peak RSS " << peakKB << " kB, " << answers << " answers\n";
    ASSERT_GT(peakKB, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(peakKB, kMostPeakKB);
#endif
    open.clear();
    expectServing(*session);
    expectOneLogLine(*agent);
    ASSERT_TRUE(agent->signal(SIGTERM));
    EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
  }
}

}  // namespace
}  // namespace tormel::testing
