// The agent answers its own account alone: another local account, run as
// an unprivileged uid through setpriv, gets every connection closed unread,
// whether it redeems a ticket it saw or floods the port; the user's own
// connections without the token cannot crowd out the ones with it.

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;

// The other account: an uid no other test uses and no machine is likely to
// have given anyone.
constexpr const char* kOtherUid = "64123";

std::vector<std::string> asOtherAccount(std::vector<std::string> command) {
  std::vector<std::string> args = {"/usr/bin/setpriv", std::string("--reuid=") + kOtherUid,
                                   std::string("--regid=") + kOtherUid, "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

bool otherAccountPossible() {
  return ::getuid() == 0 && fileExists("/usr/bin/setpriv") && fileExists("/usr/bin/python3");
}

// Sends GET of the URL's path and query, and prints what came back:
// "closed unread" when the connection ended without a byte.
const char* const kRedeem = R"PY(
import socket, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
s = socket.create_connection((url.hostname, url.port), timeout=5)
got = b''
try:
    s.sendall(('GET %s?%s HTTP/1.1\r\nHost: %s\r\n\r\n' % (url.path, url.query, url.netloc)).encode())
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
except OSError:
    pass
print('closed unread' if not got else got.split(b'\r\n')[0].decode('latin-1'))
)PY";

// Follows the address as a browser would, and prints the final status and
// whether the page came with its token.
const char* const kVisit = R"PY(
import sys, urllib.parse, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=5) as answer:
    page = answer.read().decode()
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(answer.url).query).get('token', ['-'])[0]
    print(answer.status, 'page' if len(token) == 64 and token in page else 'no page')
)PY";

// The opener of a desktop where another account reads the address the
// moment the opener starts (as /proc/PID/cmdline lets it) and redeems it
// first; then the user's own browser visits it.
std::string racingOpener(const std::string& dir) {
  return "d='" + dir +
         "'\n"
         "echo \"$1\" > \"$d/url\"\n"
         "/usr/bin/setpriv --reuid=" +
         kOtherUid + " --regid=" + kOtherUid +
         " --clear-groups /usr/bin/python3 -c \"$(cat \"$d/redeem.py\")\" \"$1\" > \"$d/other\" "
         "2>&1\n"
         "/usr/bin/python3 \"$d/visit.py\" \"$1\" > \"$d/user\" 2>&1\n"
         "touch \"$d/done\"\n";
}

TEST(OtherAccount, ATicketSeenByAnotherAccountGetsItNothing) {
  if (!otherAccountPossible()) {
    GTEST_SKIP() << "acting as another account needs root, setpriv and python3";
  }
  agentHome user;
  user.writeSettings(false, false, "http://127.0.0.1:9/api/ram/report");
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  const std::string openerDir = user.home / "opener";
  writeFile(openerDir + "/redeem.py", kRedeem, 0644);
  writeFile(openerDir + "/visit.py", kVisit, 0644);
  writeFakeTool(openerDir, "xdg-open", racingOpener(openerDir));
  auto env = user.env;
  env["DISPLAY"] = ":0";
  env["PATH"] = openerDir + ":" + user.env["PATH"];
  auto opened = runProcess({{agentExecutable(), "open"}, env, std::nullopt, 20s});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  ASSERT_TRUE(eventually([&] { return fileExists(openerDir + "/done"); }, 20s));

  EXPECT_THAT(readFile(openerDir + "/url"), HasSubstr("/?ticket="));
  EXPECT_EQ(readFile(openerDir + "/other"), "closed unread\n");
  EXPECT_EQ(readFile(openerDir + "/user"), "200 page\n");
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(10s), 0) << agent->err();
}

// Opens IDLE connections that send nothing and SLOW ones that send a header
// a byte at a time, for SECONDS; each one the agent closes is opened again,
// up to a bound on the total. Every socket resets on close, so that no
// time-wait remainder is left. Prints "flooding" once all are under way and
// at the end "made N, answered M": M counts connections that got any byte.
const char* const kFlood = R"PY(
import resource, socket, sys, time
port, idle, slow, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
most = 8 * (idle + slow)
made = answered = 0
start = b'GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: ' % port
def fresh():
    global made
    made += 1
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    s.setblocking(False)
    try:
        s.connect(('127.0.0.1', port))
    except BlockingIOError:
        pass
    return [s, False]
held = [(fresh(), False) for _ in range(idle)] + [(fresh(), True) for _ in range(slow)]
print('flooding', flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for i, item in enumerate(held):
        if item is None:
            continue
        entry, slowly = item
        s, begun = entry
        closed = False
        try:
            if slowly:
                s.send(b'a' if begun else start)
                entry[1] = True
            d = s.recv(1, socket.MSG_DONTWAIT)
            if d:
                answered += 1
            closed = True
        except BlockingIOError:
            pass
        except OSError:
            closed = True
        if closed:
            s.close()
            held[i] = (fresh(), slowly) if made < most else None
    time.sleep(0.1)
print('made %d, answered %d' % (made, answered), flush=True)
)PY";

TEST(OtherAccount, AFloodOfIdleAndSlowConnectionsLeavesTheUserServed) {
  if (!otherAccountPossible()) {
    GTEST_SKIP() << "acting as another account needs root, setpriv and python3";
  }
  agentHome user;
  reportSink sink(user.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  user.writeSettings(true, false, sink.url("/status/200"));
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  ASSERT_TRUE(eventually([&] { return sink.records().size() >= 1; }));

  backgroundProcess flood(asOtherAccount({"/usr/bin/python3", "-c", kFlood,
                                          std::to_string(session->port), "2000", "2000", "8"}),
                          minimalEnv(user.home.path()), user.home / "flood.out",
                          user.home / "flood.err");
  ASSERT_TRUE(eventually([&] { return flood.out().starts_with("flooding\n"); }, 20s))
      << flood.err();

  std::size_t mostDescriptors = 0;
  auto sample = [&] { mostDescriptors = std::max(mostDescriptors, descriptorsOf(agent->pid())); };
  sample();
  auto page = apiCall(*session, "GET", session->url.substr(session->url.find("/?")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  sample();
  auto sent = runProcess({{agentExecutable(), "send"}, user.env, std::nullopt, 20s});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  sample();
  auto saved = apiCall(*session, "POST", "/api/settings",
                       settingsBody(true, false, sink.url("/status/204")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  sample();
  // Whatever the flood is doing meanwhile, until it ends by itself.
  EXPECT_TRUE(eventually(
      [&] {
        sample();
        return flood.waitExit(0ms).has_value();
      },
      30s));
  const std::string report = flood.out();
  std::cout << report << "agent peak RSS " << statusFieldKB(agent->pid(), "VmHWM:")
            << " kB, descriptors at most " << mostDescriptors << "\n";
  EXPECT_THAT(report, HasSubstr(", answered 0\n"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(statusFieldKB(agent->pid(), "VmHWM:"), 32 * 1024);
#endif
  EXPECT_LE(mostDescriptors, 128u + 16u);
  auto state = fetchSnapshot(*session);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["endpoint"], sink.url("/status/204"));
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(10s), 0) << agent->err();
}

// The ways netlink can be refused that tests/support/netlink_refusal.cpp
// preloads, and the reason the agent's log gives for each.
struct refusal {
  const char* way;
  const char* reason;
};
constexpr refusal kRefusals[] = {
    {"EPERM", "socket table: netlink socket: Operation not permitted"},
    {"EACCES", "socket table: netlink socket: Permission denied"},
    {"ENOSYS", "socket table: netlink socket: Function not implemented"},
    {"EINVAL", "socket table: netlink socket: Invalid argument"},
    {"send-EACCES", "socket table: netlink send: Permission denied"},
};

void refuseNetlink(agentHome& user, const char* way) {
  user.env["LD_PRELOAD"] = TORMEL_NETLINK_REFUSAL;
  user.env["TORMEL_NETLINK_REFUSAL"] = way;
  user.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// Where netlink is refused, the agent reads /proc/net/tcp, which another
// account fills with its listeners (5,000 here, so that the suite's bound
// holds on a machine that runs the sanitized suite beside it;
// bench/table_flood.sh measures 100,000) while it connects to the agent as fast as it can: every
// one of the user's requests and sends is answered, the other account gets
// no byte, and the log tells of the fallback once, with its reason.
TEST(WithoutSockDiag, AFullTableAndAFloodLeaveTheUserServed) {
  if (!otherAccountPossible()) {
    GTEST_SKIP() << "acting as another account needs root, setpriv and python3";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The user's connections wait for readings of the table with their header
  // time-out running, as they should; a sanitized agent reads several times
  // slower while the flood keeps its wait full, so here the test would
  // measure the sanitizer. The plain build shows the bound; the sanitized
  // builds still run the refusal and fallback tests around it.
  GTEST_SKIP() << "the flood's bounds are the plain build's to show";
#endif
  // The table is then this test's alone: another flood beside it (the other
  // suite's run of this test, a benchmark's 100,000 listeners) would add its
  // rows to every reading, without bound, and with them the time that
  // each request waits.
  if (!enterOwnNetwork()) {
    std::cout << "no network namespace of its own here: the machine's table is shared\n";
  }
  for (const auto& refused : kRefusals) {
    SCOPED_TRACE(refused.way);
    agentHome user;
    reportSink sink(user.home);
    ASSERT_NE(sink.port(), 0) << sink.errors();
    user.writeSettings(true, false, sink.url("/status/200"));
    refuseNetlink(user, refused.way);
    auto agent = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << agent->err();

    backgroundProcess flood(asOtherAccount({"/usr/bin/python3", toolPath("table_flood.py"),
                                            std::to_string(session->port), "5000", "120"}),
                            minimalEnv(user.home.path()), user.home / "flood.out",
                            user.home / "flood.err");
    ASSERT_TRUE(eventually([&] { return flood.out().starts_with("flooding\n"); }, 60s))
        << flood.err();
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      auto state = apiCall(*session, "GET", "/api/state");
      ASSERT_TRUE(state);
      EXPECT_EQ(state->status, 200);
    }
    // The agent's side is what this shows; the command line reads the table
    // through netlink. Without it, its own readings of the flooded table
    // between connect and request can outlast the agent's header time-out
    // on a loaded machine (bench/table_flood.sh refuses netlink to both).
    auto commandEnv = user.env;
    commandEnv.erase("LD_PRELOAD");
    commandEnv.erase("TORMEL_NETLINK_REFUSAL");
    int sent = 0;
    for (int i = 0; i < 20; ++i) {
      auto send = runProcess({{agentExecutable(), "send"}, commandEnv, std::nullopt, 20s});
      sent += send.exitStatus == 0 ? 1 : 0;
      EXPECT_EQ(send.exitStatus, 0) << send.err;
    }
    EXPECT_EQ(sent, 20);
    ASSERT_TRUE(flood.signal(SIGTERM));
    EXPECT_TRUE(flood.waitExit(30s).has_value());
    EXPECT_THAT(flood.out(), HasSubstr(", answered 0\n"));

    ASSERT_TRUE(agent->signal(SIGTERM));
    EXPECT_EQ(agent->waitExit(10s), 0) << agent->err();
    const auto told = linesWith(agent->err(), "socket table:");
    ASSERT_EQ(told.size(), 1u) << agent->err();
    EXPECT_THAT(told[0], HasSubstr(std::string(refused.reason) +
                                   "; reading /proc/net/tcp and tcp6 instead"));
  }
}

// Netlink refused and the text tables unreadable too: nobody's connection
// is served, the user's included, and the log says why, once.
TEST(WithoutSockDiag, NeitherFormReadableRefusesEveryConnectionAndSaysWhy) {
  agentHome user;
  user.writeSettings(false, false, "http://127.0.0.1:9/api/ram/report");
  refuseNetlink(user, "EPERM");
  user.env["TORMEL_TEXT_TABLES_REFUSED"] = "1";
  auto agent = user.start();
  // The session is written, but no connection is answered.
  std::optional<sessionRecord> session;
  ASSERT_TRUE(eventually([&] { return (session = readSession(user.sessionFile())).has_value(); }))
      << agent->err();
  for (int i = 0; i < 3; ++i) {
    loopbackConnection connection(session->port);
    (void)connection.send(buildRequest("GET", "/api/state", {{kTokenHeader, session->token}}));
    EXPECT_TRUE(connection.waitClosed(10s)) << i;
    EXPECT_FALSE(connection.readAnswer(1ms)) << i;
  }
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(10s), 0) << agent->err();
  const auto told = linesWith(agent->err(), "socket table:");
  ASSERT_EQ(told.size(), 1u) << agent->err();
  EXPECT_THAT(told[0], HasSubstr("socket table: netlink socket: Operation not permitted; open "
                                 "/proc/net/tcp: Permission denied; refusing every connection"));
}

// A browser page's worth of the user's own connections without the token,
// 1,000 of them, some idle and some refused: the requests with the token
// still get through.
TEST(OwnAccount, ConnectionsWithoutTheTokenGiveWayToOnesWithIt) {
  raiseDescriptorLimit();
  agentHome user;
  user.writeSettings(false, false, "http://127.0.0.1:9/api/ram/report");
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  std::vector<std::unique_ptr<loopbackConnection>> crowd;
  for (int i = 0; i < 1000; ++i) {
    crowd.push_back(std::make_unique<loopbackConnection>(session->port));
    if (i % 2 == 1) {
      (void)crowd.back()->send(buildRequest("GET", "/api/state"));
    }
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto state = apiCall(*session, "GET", "/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
  }
  auto page = apiCall(*session, "GET", session->url.substr(session->url.find("/?")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LE(descriptorsOf(agent->pid()), 128u + 16u);
  crowd.clear();
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(10s), 0) << agent->err();
}

}  // namespace
}  // namespace tormel::testing
