// The commands that reach the agent -- send, contribute on|off, open -- run
// as the built executable with a temporary HOME and fake systemctl and
// xdg-open programs on PATH, against a real `ram-tormel run` and against
// small local servers that give the answers a real agent never gives.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "base/unique_fd.h"
#include "raw_http_server.h"

namespace tormel::testing {
namespace {

using cli::testing::closedPort;
using cli::testing::rawHttpServer;
using cli::testing::rawReply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A fatal line: "YYYY/MM/DD hh:mm:ss " then the text.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
const std::string kQueued = "RAM report queued. Oleb is reviewing his options.\n";
const std::string kHeadless =
    "On a headless Linux machine, use SSH port forwarding or run the CLI locally. Never expose "
    "the settings port publicly.\n";
const std::string kNoTicket =
    "The browser could not be given the page safely; open the address above in it yourself.\n";
const std::string kRestartHint = "; try systemctl --user restart ram-tormel";
const std::string kJournal =
    "agent could not open its local settings page; check: journalctl --user -u ram-tormel -n 40";
const std::string kToken(64, 'a');
// How send ends its error when no agent runs.
const std::string kWayOut = "; the agent is not running: start it with ram-tormel open";

// Regex-quotes text, so exact messages can follow the time stamp.
std::string quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The fatal line for text: stamp, text, and one line feed unless the text
// has its own.
std::string fatal(const std::string& text) {
  return kStamp + quoted(text) + (text.ends_with('\n') ? "" : "\n");
}

struct timedResult : processResult {
  long ms = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  timedResult cli(const std::vector<std::string>& args,
                  std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    std::vector<std::string> argv{agentExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = steady::now();
    processResult result = runProcess({argv, env ? *env : h.env, std::nullopt, 20s});
    timedResult timed;
    static_cast<processResult&>(timed) = result;
    timed.ms = msSince(started);
    return timed;
  }

  void writeSession(const std::string& url, const std::string& token = kToken) {
    writeFile(h.sessionFile(), "{\n  \"url\": \"" + url + "\",\n  \"token\": \"" + token + "\"\n}",
              0600);
  }

  // Reporting stays off, or would go to a loopback port nobody serves.
  std::string deadEndpoint() const {
    return "http://127.0.0.1:" + std::to_string(deadPort_.port()) + "/api/ram/report";
  }

  std::string settingsText() const {
    return fileExists(h.settingsFile()) ? readFile(h.settingsFile()) : "<none>";
  }

  static std::string settingsLayout(bool enabled, bool autostart, const std::string& endpoint) {
    return std::string("{\n  \"device_id\": \"00112233445566778899aabbccddeeff\",\n") +
           "  \"endpoint\": \"" + endpoint + "\",\n  \"enabled\": " + (enabled ? "true" : "false") +
           ",\n  \"start_with_linux\": " + (autostart ? "true" : "false") + "\n}";
  }

  // Stops an agent in order and checks that it went.
  static void stop(backgroundProcess& agent) {
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.waitExit(10s), 0) << agent.err();
  }

  agentHome h;
  closedPort deadPort_;
};

// ----- send --------------------------------------------------------------------

TEST_F(ClientTest, SendWithoutAgentOrSessionFileFailsToRead) {
  auto result = cli({"send"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex(fatal("open " + h.sessionFile() +
                                             ": No such file or directory" + kWayOut)));
  EXPECT_EQ(h.systemctlLog(), "");
  // send never touches the settings.
  EXPECT_FALSE(fileExists(h.settingsFile()));
}

// With no agent and a broken settings file, starting one would fail the
// same way: send names the settings' error instead.
TEST_F(ClientTest, SendWithoutAnAgentAndBrokenSettingsNamesTheSettingsError) {
  writeFile(h.settingsFile(), "{\"device_id\": 5}", 0600);
  auto result = cli({"send"});
  EXPECT_EQ(result.exitStatus, 1);
  auto status = cli({"status"});
  ASSERT_EQ(status.exitStatus, 1);
  const std::string reason = status.err.substr(status.err.find(' ', 11) + 1);
  EXPECT_THAT(reason, HasSubstr("invalid settings JSON in " + h.settingsFile()));
  EXPECT_THAT(result.err, MatchesRegex(fatal("open " + h.sessionFile() +
                                             ": No such file or directory; " + reason)));
}

TEST_F(ClientTest, SendWhileReportingIsOffIsRefusedByTheAgent) {
  h.writeSettings(false, false, deadEndpoint());
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();

  auto result = cli({"send"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  // The agent's text ends with its own line feed; no blank line follows.
  EXPECT_THAT(result.err,
              MatchesRegex(kStamp + "local agent returned HTTP 400: Enable contribution first\n"));
  stop(*agent);
}

TEST_F(ClientTest, SendWhileReportingIsOnQueuesAReport) {
  reportSink sink(h.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  h.writeSettings(true, false, sink.url("/status/200"));
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();
  // The report at start first, to its end, so that the next is not folded
  // into it.
  ASSERT_TRUE(eventually([&] { return sink.records().size() >= 1; }));
  ASSERT_TRUE(eventually([&] {
    auto state = apiCall(*session, "GET", "/api/state");
    if (!state || state->status != 200) {
      return false;
    }
    auto value = nlohmann::json::parse(state->body, nullptr, false);
    return value.is_object() && value.value("reporting", true) == false &&
           !value.value("last_success", std::string()).empty();
  }));

  auto result = cli({"send"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, kQueued);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(eventually([&] { return sink.records().size() >= 2; }));
  stop(*agent);
}

// An agent killed without its orderly shutdown leaves its session file;
// nobody listens there any more. send fails; for contribute such a session
// counts as none, so the switch is saved to the file and "on" starts the
// service.
TEST_F(ClientTest, StaleSessionFileIsUnreachableAndContributeSavesItself) {
  h.writeSettings(false, true, deadEndpoint());
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();
  ASSERT_TRUE(agent->signal(SIGKILL));
  agent->waitExit(5s);
  ASSERT_TRUE(fileExists(h.sessionFile()));
  ASSERT_TRUE(portRefuses(session->port));
  const std::string authority = "127.0.0.1:" + std::to_string(session->port);
  const std::string refused = "\": dial tcp " + authority + ": connect: connection refused";

  auto sent = cli({"send"});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_THAT(sent.err,
              MatchesRegex(fatal("Post \"http://" + authority + "/api/send" + refused + kWayOut)));
  EXPECT_LT(sent.ms, 3000);
  EXPECT_EQ(h.systemctlLog(), "");

  const struct {
    const char* word;
    bool enabled;
    std::string systemctl;
  } cases[] = {
      {"off", false, ""},
      {"on", true, "--user start ram-tormel.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ::unlink((h.bin + "/log").c_str());
    auto result = cli({"contribute", c.word});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out,
              std::string("RAM reporting enabled: ") + (c.enabled ? "true" : "false") + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(settingsText(), settingsLayout(c.enabled, true, deadEndpoint()));
    EXPECT_EQ(h.systemctlLog(), c.systemctl);
  }
}

// A real agent's 403, by a session file whose token is not the agent's.
TEST_F(ClientTest, WrongTokenIsRefusedAndContributeDoesNotFallBack) {
  h.writeSettings(false, false, deadEndpoint());
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();
  writeSession(session->url, std::string(64, '0'));
  const std::string before = settingsText();

  auto sent = cli({"send"});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_THAT(sent.err, MatchesRegex(kStamp + "local agent returned HTTP 403: Not authorized\n"));

  auto result = cli({"contribute", "on"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  // The agent's line feed stands just before the hint.
  EXPECT_THAT(result.err,
              MatchesRegex(kStamp + "cannot reach active agent: local agent returned HTTP 403: "
                                    "Not authorized\n; try systemctl --user restart ram-tormel\n"));
  EXPECT_EQ(settingsText(), before);
  EXPECT_EQ(h.systemctlLog(), "");
  stop(*agent);
}

TEST_F(ClientTest, LongRefusalShowsOnlyItsFirst512Bytes) {
  const std::string body = std::string(512, 'a') + std::string(88, 'b');
  rawHttpServer standIn({cli::testing::httpAnswer(500, body)});
  writeSession(standIn.url("/?token=" + kToken));
  auto result = cli({"send"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex(kStamp + "local agent returned HTTP 500: a{512}\n"));
}

// Bytes of an answer reach the terminal with their control characters
// shown escaped, so a stand-in cannot retitle the window or clear it.
TEST_F(ClientTest, ControlCharactersOfAnAnswerAreShownEscaped) {
  const std::string body = "\x1b]0;owned\x07\x1b[2J\x1b[Hdone\rNot authorized\n";
  rawHttpServer standIn({cli::testing::httpAnswer(403, body)});
  writeSession(standIn.url("/?token=" + kToken));
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[Hdone\\x0dNot authorized\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send"}, std::vector<std::string>{"contribute", "off"}}) {
    SCOPED_TRACE(args.back());
    auto result = cli(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
    EXPECT_THAT(result.err, HasSubstr("local agent returned HTTP 403: " + shown));
  }
}

TEST_F(ClientTest, SilentAgentTimesOutAfterThreeSeconds) {
  h.writeSettings(false, false, deadEndpoint());
  const std::string before = settingsText();
  rawHttpServer silent({std::nullopt});
  writeSession(silent.url("/?token=" + kToken));

  auto sent = cli({"send"});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_THAT(sent.err,
              MatchesRegex(fatal("Post \"" + silent.url("/api/send") + "\": timeout after 3s")));
  // The text tells the time-out from any other end; the time, that it was
  // not cut short.
  EXPECT_GE(sent.ms, 3000);

  auto result = cli({"contribute", "on"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, MatchesRegex(fatal("cannot reach active agent: Post \"" +
                                             silent.url("/api/settings") + "\": timeout after 3s" +
                                             kRestartHint)));
  EXPECT_GE(result.ms, 3000);
  EXPECT_EQ(settingsText(), before);
  EXPECT_EQ(h.systemctlLog(), "");
}

// The user's own listener with a queue the agent does not get to: a
// crowd ahead of this connection, say. The wait for the accept is bounded
// by the exchange's limit and ends as a time-out, not as a stranger.
TEST_F(ClientTest, AConnectionTheAgentNeverAcceptsTimesOutAfterThreeSeconds) {
  h.writeSettings(false, false, deadEndpoint());
  uniqueFd listener(loopbackListener());
  ASSERT_TRUE(listener.valid());
  ASSERT_NE(portOf(listener.get()), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(portOf(listener.get()));
  writeSession(base + "/?token=" + kToken);

  auto sent = cli({"send"});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_THAT(sent.err, MatchesRegex(fatal("Post \"" + base + "/api/send\": timeout after 3s")));
  EXPECT_GE(sent.ms, 3000);
}

TEST_F(ClientTest, SessionAddressOtherThan127001IsRefused) {
  h.writeSettings(false, false, deadEndpoint());
  const std::string before = settingsText();
  rawHttpServer standIn({cli::testing::httpAnswer(200, "")});
  const std::string port = std::to_string(standIn.port());
  for (const std::string& url : {"http://localhost:" + port + "/?token=" + kToken,
                                 "http://[::1]:" + port + "/", "https://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    writeSession(url);
    auto sent = cli({"send"});
    EXPECT_EQ(sent.exitStatus, 1);
    EXPECT_THAT(sent.err,
                MatchesRegex(fatal(std::string("invalid local agent session") + kWayOut)));
    auto result = cli({"contribute", "off"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, MatchesRegex(fatal("cannot reach active agent: invalid local agent "
                                               "session" +
                                               kRestartHint)));
  }
  EXPECT_EQ(standIn.connections(), 0);
  EXPECT_EQ(settingsText(), before);
}

TEST_F(ClientTest, SessionWithoutPortGoesToPort80) {
  if (cli::testing::somethingListens(80)) {
    GTEST_SKIP() << "something listens on 127.0.0.1:80 here";
  }
  writeSession("http://127.0.0.1/?token=" + kToken);
  auto result = cli({"send"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, MatchesRegex(fatal("Post \"http://127.0.0.1/api/send\": dial tcp "
                                             "127.0.0.1:80: connect: connection refused" +
                                             kWayOut)));
}

// ----- contribute ----------------------------------------------------------------

TEST_F(ClientTest, ContributeThroughARealAgentLetsTheAgentSave) {
  reportSink sink(h.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  h.writeSettings(false, true, sink.url("/status/200"));
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();

  auto on = cli({"contribute", "on"});
  EXPECT_EQ(on.exitStatus, 0) << on.err;
  EXPECT_EQ(on.out, "RAM reporting enabled: true (saved to the running agent)\n");
  EXPECT_EQ(on.err, "");
  EXPECT_EQ(settingsText(), settingsLayout(true, true, sink.url("/status/200")));
  // The agent acted on it: reporting on starts a report.
  EXPECT_TRUE(eventually([&] { return !sink.records().empty(); }));
  auto state = apiCall(*session, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_THAT(state->body, HasSubstr("\"enabled\":true"));

  auto off = cli({"contribute", "off"});
  EXPECT_EQ(off.exitStatus, 0) << off.err;
  EXPECT_EQ(off.out, "RAM reporting enabled: false (saved to the running agent)\n");
  EXPECT_EQ(settingsText(), settingsLayout(false, true, sink.url("/status/200")));
  // Autostart was sent as loaded, so the agent had nothing to switch.
  EXPECT_EQ(h.systemctlLog(), "");
  stop(*agent);
}

// An agent that accepts without saving shows that the command itself writes
// nothing on this path, and what exactly it asks for.
TEST_F(ClientTest, ContributeAcceptedByTheAgentWritesNoFile) {
  h.writeSettings(false, true, deadEndpoint());
  const std::string before = settingsText();
  rawHttpServer standIn({cli::testing::httpAnswer(200, "{\"status\":\"saved\"}\n")});
  writeSession(standIn.url("/?token=" + kToken));

  auto result = cli({"contribute", "on"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "RAM reporting enabled: true (saved to the running agent)\n");
  EXPECT_EQ(settingsText(), before);
  EXPECT_EQ(h.systemctlLog(), "");
  auto requests = standIn.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /api/settings HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nX-RAM-TORMEL-TOKEN: " + kToken + "\r\n"));
  EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4),
            "{\"enabled\":true,\"start_with_linux\":true,\"endpoint\":\"" + deadEndpoint() + "\"}");
}

struct fallbackCase {
  const char* name;
  bool on;
  std::string session;  // "" none, "dangling" a symlink to nowhere
};

void PrintTo(const fallbackCase& c, std::ostream* out) {
  *out << c.name;
}

class ContributeFallbackTest : public ClientTest,
                               public ::testing::WithParamInterface<fallbackCase> {};

// No agent answers and none has left a session file: the command saves the
// whole record itself, and for "on" starts the service.
TEST_P(ContributeFallbackTest, SavesAndStartsOnlyForOn) {
  const fallbackCase& c = GetParam();
  h.writeSettings(!c.on, true, deadEndpoint());
  if (c.session == "dangling") {
    std::filesystem::create_directories(h.stateDir());
    ::symlink((h.home / "nowhere").c_str(), h.sessionFile().c_str());
  }
  auto result = cli({"contribute", c.on ? "on" : "off"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, std::string("RAM reporting enabled: ") + (c.on ? "true" : "false") + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(settingsText(), settingsLayout(c.on, true, deadEndpoint()));
  EXPECT_EQ(fileMode(h.settingsFile()), 0600);
  EXPECT_EQ(h.systemctlLog(), c.on ? "--user start ram-tormel.service\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    NoAgent, ContributeFallbackTest,
    ::testing::Values(fallbackCase{"off", false, ""}, fallbackCase{"on", true, ""},
                      fallbackCase{"off_dangling_session_link", false, "dangling"},
                      fallbackCase{"on_dangling_session_link", true, "dangling"}),
    [](const ::testing::TestParamInfo<fallbackCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(ClientTest, ContributeOffOnAFreshAccountCreatesTheSettings) {
  auto result = cli({"contribute", "off"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "RAM reporting enabled: false\n");
  EXPECT_THAT(settingsText(), MatchesRegex("\\{\n"
                                           "  \"device_id\": \"[0-9a-f]{32}\",\n"
                                           "  \"endpoint\": \"[^\"]+\",\n"
                                           "  \"enabled\": false,\n"
                                           "  \"start_with_linux\": false\n"
                                           "\\}"));
  EXPECT_EQ(h.systemctlLog(), "");
}

TEST_F(ClientTest, ContributeOnWhoseServiceFailsToStartKeepsTheSave) {
  h.writeSettings(false, false, deadEndpoint());
  writeFile(h.bin + "/exit-start", "5");
  writeFile(h.bin + "/out", "  Failed to start ram-tormel.service: Unit not found.\n\n");
  auto result = cli({"contribute", "on"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex(fatal("reporting enabled, but failed to start agent: exit "
                                             "status 5: Failed to start ram-tormel.service: Unit "
                                             "not found.")));
  EXPECT_EQ(settingsText(), settingsLayout(true, false, deadEndpoint()));
  EXPECT_EQ(h.systemctlLog(), "--user start ram-tormel.service\n");
}

TEST_F(ClientTest, ContributeWithBrokenSettingsAsksNobody) {
  rawHttpServer standIn({cli::testing::httpAnswer(200, "")});
  writeSession(standIn.url());
  writeFile(h.settingsFile(), "{\"device_id\": \"short\"}", 0600);
  auto result = cli({"contribute", "on"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err,
              MatchesRegex(fatal("unexpected device ID length in settings " + h.settingsFile() +
                                 "; delete the file to make a new one, or fix device_id")));
  EXPECT_EQ(standIn.connections(), 0);
  EXPECT_EQ(settingsText(), "{\"device_id\": \"short\"}");
  EXPECT_EQ(h.systemctlLog(), "");
}

// ----- open ----------------------------------------------------------------------

// A fake xdg-open that notes its arguments and DISPLAY, talks on both
// streams, and stays until released (at most 10 s), so a command that waited
// for it, or shared its streams with it, would show.
class OpenTest : public ClientTest {
 protected:
  void SetUp() override {
    writeFakeTool(
        openerDir, "xdg-open",
        "d='" + openerDir +
            "'\n"
            "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"DISPLAY=$DISPLAY\"; }"
            " > \"$d/args.tmp\"\n"
            "mv \"$d/args.tmp\" \"$d/args\"\n"
            "echo opener noise; echo opener noise >&2\n"
            "i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 200 ]; do sleep 0.05; "
            "i=$((i+1)); done\n"
            "touch \"$d/done\"\n");
    url = page.url("/?token=" + kToken);
    ticketURL = page.url("/?ticket=" + kTicket);
    writeSession(url);
  }

  void TearDown() override {
    // Lets a started opener finish before its directory goes.
    if (fileExists(openerDir + "/args")) {
      writeFile(openerDir + "/release", "");
      EXPECT_TRUE(eventually([&] { return fileExists(openerDir + "/done"); }, 10s));
    }
    // An agent that the stand-in systemctl started and no stop saw go, as
    // when an assertion ended the test first, goes now.
    if (!startedPidFile_.empty() && !startedStopped_ && fileExists(startedPidFile_)) {
      const pid_t agentPid = std::stoi(readFile(startedPidFile_));
      if (agentPid > 0) {
        ::kill(agentPid, SIGKILL);
      }
    }
  }

  // A systemctl whose start runs a real agent in the background, as the
  // service manager would, and notes its pid in pidFile.
  void useStartingSystemctl(const std::string& pidFile) {
    startedPidFile_ = pidFile;
    writeFakeTool(h.bin, "systemctl",
                  "echo \"$*\" >> '" + h.bin +
                      "/log'\n"
                      "if [ \"$2\" = start ]; then\n"
                      "  " +
                      shellCommand({agentExecutable(), "run"}) + " > '" + (h.home / "agent.out") +
                      "' 2> '" + (h.home / "agent.err") +
                      "' < /dev/null &\n"
                      "  echo $! > '" +
                      pidFile +
                      "'\n"
                      "fi\n");
  }

  // Stops an agent that is not this test's child by its pid, and sees it go
  // by its session file and its port.
  void stopStarted(pid_t agentPid, unsigned short port) {
    ASSERT_EQ(::kill(agentPid, SIGTERM), 0);
    bool gone = eventually([&] { return !fileExists(h.sessionFile()) && portRefuses(port); }, 10s);
    if (!gone) {
      ::kill(agentPid, SIGKILL);
    }
    startedStopped_ = true;
    EXPECT_TRUE(gone);
  }

  std::string startedPidFile_;
  bool startedStopped_ = false;

  static inline const std::string kTicket = std::string(32, '5') + std::string(32, 'e');
  // A stand-in agent of this user's that hands out one ticket.
  rawHttpServer page{{cli::testing::httpAnswer(200, "{\"ticket\":\"" + kTicket + "\"}\n")}};
  std::string openerDir = h.home / "opener";
  std::string url;
  std::string ticketURL;
};

struct displayCase {
  const char* name;
  std::optional<std::string> display;
  std::optional<std::string> wayland;
  // "fake": the noting opener first on PATH; "missing": none on PATH;
  // "not_executable", "broken_interpreter": one that cannot be started.
  std::string opener;
  bool opened;
};

void PrintTo(const displayCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenDisplayTest : public OpenTest, public ::testing::WithParamInterface<displayCase> {};

TEST_P(OpenDisplayTest, OpensOnADesktopElseAdvises) {
  const displayCase& c = GetParam();
  // The program's failed start of the opener is seen through memory that
  // posix_spawn's child shares with it, which qemu-user does not share.
  if (c.opener == "broken_interpreter" && !targetEmulator().empty()) {
    GTEST_SKIP() << "qemu-user runs posix_spawn's child without shared memory, so a failed exec "
                    "is not seen";
  }
  auto env = h.env;
  if (c.display) {
    env["DISPLAY"] = *c.display;
  }
  if (c.wayland) {
    env["WAYLAND_DISPLAY"] = *c.wayland;
  }
  if (c.opener == "fake") {
    // The fake systemctl too, to show that none is called.
    env["PATH"] = openerDir + ":" + h.env["PATH"];
  } else {
    // Nothing else on PATH, or the machine's own xdg-open would be found.
    std::string dir = h.home / "lonely";
    ::mkdir(dir.c_str(), 0755);
    if (c.opener == "not_executable") {
      writeFile(dir + "/xdg-open", "#!/bin/sh\ntouch '" + dir + "/ran'\n", 0644);
    } else if (c.opener == "broken_interpreter") {
      writeFile(dir + "/xdg-open", "#!/nonexistent/sh\n", 0755);
    }
    env["PATH"] = dir;
  }

  auto result = cli({"open"}, env);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Settings: " + url + "\n" + (c.opened ? "" : kHeadless));
  EXPECT_EQ(h.systemctlLog(), "");
  if (c.opened) {
    // Not waited for: the opener holds on for up to 10 s.
    EXPECT_LT(result.ms, 10000);
    ASSERT_TRUE(eventually([&] { return fileExists(openerDir + "/args"); }));
    // The opener gets a ticket; the token stays out of its argument list.
    EXPECT_EQ(readFile(openerDir + "/args"),
              "1\n" + ticketURL + "\nDISPLAY=" + c.display.value_or("") + "\n");
    EXPECT_FALSE(fileExists(openerDir + "/done"));
    auto asked = page.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(asked[0], StartsWith("POST /api/ticket HTTP/1.1\r\n"));
    EXPECT_THAT(asked[0], HasSubstr("\r\nX-RAM-TORMEL-TOKEN: " + kToken + "\r\n"));
  } else {
    // Give a wrongly started opener the time to leave its trace.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fileExists(openerDir + "/args"));
    EXPECT_FALSE(fileExists(h.home / "lonely/ran"));
  }
}

// An agent that gives no ticket (one older than tickets, a failing one, or
// one too busy to answer) is asked once more; then nothing is opened, as the
// token would stand in the opener's argument list for every account to read.
TEST_F(OpenTest, WithoutATicketNothingIsOpened) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"no_such_route", cli::testing::httpAnswer(404, "404 page not found\n")},
      {"refused", cli::testing::httpAnswer(403, "Not authorized\n")},
      {"not_json", cli::testing::httpAnswer(200, "ticket")},
      {"no_ticket_member", cli::testing::httpAnswer(200, "{\"status\":\"saved\"}\n")},
      {"ticket_not_text", cli::testing::httpAnswer(200, "{\"ticket\":5}\n")},
      {"ticket_too_short",
       cli::testing::httpAnswer(200, "{\"ticket\":\"" + kTicket.substr(1) + "\"}")},
      {"ticket_upper_case",
       cli::testing::httpAnswer(200, "{\"ticket\":\"" + std::string(64, 'E') + "\"}")},
      {"ticket_with_more", cli::testing::httpAnswer(200, "{\"ticket\":\"" + kTicket + "&x=1\"}")},
      {"closed_without_answer", ""},
  };
  auto env = h.env;
  env["DISPLAY"] = ":0";
  env["PATH"] = openerDir + ":" + h.env["PATH"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawHttpServer old({c.answer});
    const std::string tokenized = old.url("/?token=" + kToken);
    writeSession(tokenized);
    auto result = cli({"open"}, env);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Settings: " + tokenized + "\n" + kNoTicket);
    EXPECT_EQ(old.requests().size(), 2u);
    EXPECT_FALSE(fileExists(openerDir + "/args"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, OpenDisplayTest,
    ::testing::Values(
        displayCase{"x11", ":0", std::nullopt, "fake", true},
        displayCase{"wayland_only", std::nullopt, "wayland-0", "fake", true},
        displayCase{"both", ":1", "wayland-0", "fake", true},
        displayCase{"empty_display_then_wayland", "", "wayland-0", "fake", true},
        displayCase{"no_display", std::nullopt, std::nullopt, "fake", false},
        displayCase{"empty_display", "", std::nullopt, "fake", false},
        displayCase{"both_empty", "", "", "fake", false},
        displayCase{"no_opener", ":0", std::nullopt, "missing", false},
        displayCase{"opener_not_executable", ":0", std::nullopt, "not_executable", false},
        displayCase{"opener_cannot_start", ":0", std::nullopt, "broken_interpreter", false}),
    [](const ::testing::TestParamInfo<displayCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(OpenTest, RunningAgentsAddressIsPrinted) {
  h.writeSettings(false, false, deadEndpoint());
  ::unlink(h.sessionFile().c_str());
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();
  auto result = cli({"open"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "Settings: " + session->url + "\n" + kHeadless);
  EXPECT_EQ(h.systemctlLog(), "");
  stop(*agent);
}

// The whole road of a ticket: open asks the real agent for one and hands
// the opener that address; a visit with it is sent on to the tokenized
// page once, and never again.
TEST_F(OpenTest, TheOpenerGetsAOneTimeTicketThatLeadsToThePage) {
  h.writeSettings(false, false, deadEndpoint());
  ::unlink(h.sessionFile().c_str());
  auto agent = h.start();
  auto session = h.waitSession();
  ASSERT_TRUE(session) << agent->err();
  auto env = h.env;
  env["DISPLAY"] = ":0";
  env["PATH"] = openerDir + ":" + h.env["PATH"];

  auto result = cli({"open"}, env);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The terminal is the user's own: the printed line keeps the token.
  EXPECT_EQ(result.out, "Settings: " + session->url + "\n");
  ASSERT_TRUE(eventually([&] { return fileExists(openerDir + "/args"); }));
  const std::string args = readFile(openerDir + "/args");
  EXPECT_THAT(args, ::testing::Not(HasSubstr(session->token)));
  const std::string prefix = "http://127.0.0.1:" + std::to_string(session->port) + "/?ticket=";
  std::smatch handed;
  const std::regex layout("1\n(" + quoted(prefix) + "([0-9a-f]{64}))\nDISPLAY=:0\n");
  ASSERT_TRUE(std::regex_match(args, handed, layout)) << args;
  const std::string target = "/?ticket=" + handed[2].str();

  auto visit = testing::exchange(session->port, buildRequest("GET", target));
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->status, 303);
  EXPECT_EQ(visit->headerOr("Location"), "/?token=" + session->token);
  EXPECT_EQ(visit->headerOr("Cache-Control"), "no-store");
  EXPECT_EQ(visit->headerOr("Referrer-Policy"), "no-referrer");
  auto landed = testing::exchange(session->port, buildRequest("GET", visit->headerOr("Location")));
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->status, 200);
  EXPECT_EQ(landed->headerOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(landed->body, HasSubstr(session->token));

  auto again = testing::exchange(session->port, buildRequest("GET", target));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body, "Not authorized\n");
  stop(*agent);
}

struct sessionCase {
  const char* name;
  std::string text;
};

void PrintTo(const sessionCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenSessionTest : public OpenTest, public ::testing::WithParamInterface<sessionCase> {};

TEST_P(OpenSessionTest, InvalidSessionFileFailsAtOnce) {
  writeFile(h.sessionFile(), GetParam().text, 0600);
  auto env = h.env;
  env["DISPLAY"] = ":0";
  env["PATH"] = openerDir + ":" + h.env["PATH"];
  auto result = cli({"open"}, env);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex(fatal("invalid session file")));
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  // Not after the 25 looks of 100 ms for a session file.
  EXPECT_LT(result.ms, 2400);
  EXPECT_EQ(h.systemctlLog(), "");
  EXPECT_FALSE(fileExists(openerDir + "/args"));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, OpenSessionTest,
    ::testing::Values(
        sessionCase{"empty", ""}, sessionCase{"not_json", "session"},
        sessionCase{"trailing_text", "{\"url\": \"http://127.0.0.1:1/\"} x"},
        sessionCase{"array", "[\"http://127.0.0.1:1/\"]"},
        sessionCase{"url_not_text", "{\"url\": 8080}"}, sessionCase{"null", "null"},
        sessionCase{"no_url", "{\"token\": \"t\"}"},
        sessionCase{"localhost", "{\"url\": \"http://localhost:8080/?token=t\"}"},
        sessionCase{"upper_case_scheme", "{\"url\": \"HTTP://127.0.0.1:8080/\"}"},
        sessionCase{"capitalised_scheme", "{\"url\": \"Http://127.0.0.1:8080/\"}"},
        sessionCase{"https", "{\"url\": \"https://127.0.0.1:8080/\"}"},
        sessionCase{"no_colon", "{\"url\": \"http://127.0.0.1/\"}"},
        sessionCase{"one_byte_short", "{\"url\": \"http://127.0.0.1\"}"},
        sessionCase{"leading_space", "{\"url\": \" http://127.0.0.1:1/\"}"},
        sessionCase{"other_address", "{\"url\": \"http://127.0.0.10:1/\"}"},
        // A page address needs a port, written as a number in range.
        sessionCase{"prefix_alone", "{\"url\": \"http://127.0.0.1:\"}"},
        sessionCase{"not_a_port", "{\"url\": \"http://127.0.0.1:not a port\"}"},
        sessionCase{"port_zero", "{\"url\": \"http://127.0.0.1:0/\"}"},
        sessionCase{"port_too_big", "{\"url\": \"http://127.0.0.1:65536/\"}"},
        sessionCase{"port_then_letters", "{\"url\": \"http://127.0.0.1:80x/\"}"},
        // The prefix is there, but the host is another.
        sessionCase{"host_after_user_part", "{\"url\": \"http://127.0.0.1:@other.example/page\"}"},
        sessionCase{"user_part", "{\"url\": \"http://127.0.0.1:1@127.0.0.1:2/\"}"},
        sessionCase{"escape_sequence", "{\"url\": \"http://127.0.0.1:1/\\u001b]0;owned\\u0007\"}"}),
    [](const ::testing::TestParamInfo<sessionCase>& param) {
      return std::string(param.param.name);
    });

// No readable session file: the service is started, then the file is
// looked for 25 times, 100 ms apart.
TEST_F(OpenTest, ServiceStartedButNoSessionFileAppears) {
  for (bool asDirectory : {false, true}) {
    SCOPED_TRACE(asDirectory ? "unreadable" : "missing");
    ::unlink(h.sessionFile().c_str());
    ::unlink((h.bin + "/log").c_str());
    if (asDirectory) {
      ::mkdir(h.sessionFile().c_str(), 0700);
    }
    auto result = cli({"open"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex(fatal(kJournal)));
    // 25 looks, 100 ms apart; nothing after them would end it otherwise.
    EXPECT_GE(result.ms, 2400);
    EXPECT_EQ(h.systemctlLog(), "--user start ram-tormel.service\n");
    ::rmdir(h.sessionFile().c_str());
  }
}

TEST_F(OpenTest, ServiceThatFailsToStartIsReportedAtOnce) {
  ::unlink(h.sessionFile().c_str());
  writeFile(h.bin + "/exit-start", "1");
  writeFile(h.bin + "/out", "Unit ram-tormel.service not found.\n");
  auto result = cli({"open"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex(fatal("agent is not running; could not start service: exit "
                                             "status 1: Unit ram-tormel.service not found.")));
  // Not after the 25 looks of 100 ms for a session file that a started
  // service would write.
  EXPECT_LT(result.ms, 2400);
  EXPECT_EQ(h.systemctlLog(), "--user start ram-tormel.service\n");
}

// The whole road: no agent, `open` asks the service manager, whose start
// (a stand-in here) runs a real agent; its session file is found by polling.
TEST_F(OpenTest, StartsTheServiceAndFindsTheNewAgent) {
  h.writeSettings(false, false, deadEndpoint());
  ::unlink(h.sessionFile().c_str());
  const std::string pidFile = h.home / "agent.pid";
  useStartingSystemctl(pidFile);
  auto result = cli({"open"});
  ASSERT_TRUE(fileExists(pidFile));
  const pid_t agentPid = std::stoi(readFile(pidFile));
  auto session = readSession(h.sessionFile());

  EXPECT_EQ(result.exitStatus, 0) << result.err << readFile(h.home / "agent.err");
  ASSERT_TRUE(session);
  EXPECT_EQ(result.out, "Settings: " + session->url + "\n" + kHeadless);
  EXPECT_EQ(h.systemctlLog(), "--user start ram-tormel.service\n");
  EXPECT_GE(result.ms, 100);

  stopStarted(agentPid, session->port);
}

// "Stop agent" on the page leaves the session file behind. "off" must work
// all the same, and must hold: an agent started afterwards, as the old
// advice said, comes up with reporting off and sends nothing.
TEST_F(OpenTest, OffAfterStopAgentHoldsForTheNextStart) {
  reportSink sink(h.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  const std::string endpoint = sink.url("/status/200");
  h.writeSettings(true, false, endpoint);
  ::unlink(h.sessionFile().c_str());
  auto agent = h.start();
  auto old = h.waitSession();
  ASSERT_TRUE(old) << agent->err();
  // The report at start has come in; nothing else is due for 5 minutes.
  ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; }));
  auto stopped = apiCall(*old, "POST", "/api/exit", "{}");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200);
  ASSERT_EQ(agent->waitExit(10s), 0);
  ASSERT_TRUE(fileExists(h.sessionFile()));

  auto off = cli({"contribute", "off"});
  EXPECT_EQ(off.exitStatus, 0) << off.err;
  EXPECT_EQ(off.out, "RAM reporting enabled: false\n");
  EXPECT_EQ(off.err, "");
  EXPECT_EQ(settingsText(), settingsLayout(false, false, endpoint));
  EXPECT_EQ(h.systemctlLog(), "");

  const std::string pidFile = h.home / "agent.pid";
  useStartingSystemctl(pidFile);
  auto restart = runProcess(
      {{h.bin + "/systemctl", "--user", "start", "ram-tormel.service"}, h.env, std::nullopt, 10s});
  ASSERT_EQ(restart.exitStatus, 0);
  ASSERT_TRUE(eventually([&] { return fileExists(pidFile); }));
  const pid_t agentPid = std::stoi(readFile(pidFile));
  auto fresh = h.waitSession(20s, old->token);
  ASSERT_TRUE(fresh) << readFile(h.home / "agent.err");
  auto state = apiCall(*fresh, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_THAT(state->body, HasSubstr("\"enabled\":false"));
  stopStarted(agentPid, fresh->port);
  EXPECT_EQ(sink.records().size(), 1u);
}

// ----- without a user service manager ----------------------------------------

// The processes whose environment holds this HOME: what the commands under
// test started and did not end. Only this test's own temporary home matches.
std::vector<pid_t> processesWithHome(const std::string& home) {
  std::vector<pid_t> found;
  const std::string wanted = "HOME=" + home;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Another account's environment reads as empty.
    const std::string environ = readFile(entry.path().string() + "/environ");
    std::size_t at = 0;
    while (at < environ.size()) {
      const std::size_t end = environ.find('\0', at);
      if (environ.compare(at, end - at, wanted) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      at = end == std::string::npos ? environ.size() : end + 1;
    }
  }
  return found;
}

// Ends, on the way out, every process group that a process with this HOME
// leads (a detached agent leads its own), then any such process left.
class processSweeper {
 public:
  explicit processSweeper(std::string home) : home_(std::move(home)) {}
  ~processSweeper() {
    for (pid_t pid : processesWithHome(home_)) {
      if (::getpgid(pid) == pid) {
        ::kill(-pid, SIGKILL);
      }
      ::kill(pid, SIGKILL);
    }
  }
  processSweeper(const processSweeper&) = delete;
  processSweeper& operator=(const processSweeper&) = delete;

 private:
  std::string home_;
};

struct noManagerCase {
  const char* name;
  // How the user manager is missing: no XDG_RUNTIME_DIR, one without
  // systemd/private, or systemctl failing to reach the bus.
  enum { unset, noSocket, noBus } how;
  std::string systemctlLog;  // for open, uninstall, contribute on, uninstall
};

void PrintTo(const noManagerCase& c, std::ostream* out) {
  *out << c.name;
}

// Without a manager the program starts its own executable, which a cross
// build's tests can only run through the emulator; the kernel would need a
// binfmt_misc handler for the target to run it directly.
constexpr const char* kSelfStartUnderEmulator =
    "the program starts itself, which under qemu-user needs a binfmt_misc handler for the target, "
    "and none is enabled here";

class NoManagerTest : public ClientTest, public ::testing::WithParamInterface<noManagerCase> {
 protected:
  void SetUp() override {
    env = h.env;
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    switch (GetParam().how) {
      case noManagerCase::unset:
        env.erase("XDG_RUNTIME_DIR");
        break;
      case noManagerCase::noSocket:
        ::unlink((h.runtimeDir() + "/systemd/private").c_str());
        break;
      case noManagerCase::noBus:
        break;
    }
    // What systemctl --user says with no manager to talk to.
    writeFile(h.bin + "/err", "Failed to connect to bus: No medium found\n");
    writeFile(h.bin + "/exit", "1");
  }

  void installProgramFiles() {
    writeFile(h.home / ".local/bin/ram-tormel", "binary", 0755);
    writeFile(h.home / ".config/systemd/user/ram-tormel.service", "[Service]\n");
    writeFile(h.home / ".local/share/applications/ram-tormel.desktop", "[Desktop Entry]\n");
    writeFile(h.home / ".local/share/icons/hicolor/scalable/apps/ram-tormel.svg", "<svg/>");
  }

  void expectEverythingGone() {
    for (const std::string& path :
         {h.sessionFile(), h.lockFile(), h.settingsFile(), h.stateDir() + "/agent.log",
          h.home / ".local/bin/ram-tormel", h.home / ".config/systemd/user/ram-tormel.service",
          h.home / ".local/share/applications/ram-tormel.desktop",
          h.home / ".local/share/icons/hicolor/scalable/apps/ram-tormel.svg", h.configDir(),
          h.stateDir()}) {
      EXPECT_FALSE(fileExists(path)) << path;
    }
  }

  std::map<std::string, std::string> env;
  processSweeper sweeper{h.home.path()};
};

const std::string kWithoutManager =
    "Started without a user service manager; the agent runs until it is stopped (\"Stop agent\" "
    "on the page, ram-tormel uninstall, or a signal) or the machine shuts down.\n";
const std::string kSkipped =
    "No user service manager is running: skipped disabling autostart and reloading the service "
    "manager.\n";
const std::string kFarewell =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";

// open and contribute on start a real agent themselves; uninstall stops it
// through its API and removes every file; nothing is left running.
TEST_P(NoManagerTest, OpenContributeAndUninstallWorkWithoutIt) {
  if (!targetStartsItself()) {
    GTEST_SKIP() << kSelfStartUnderEmulator;
  }
  h.writeSettings(false, false, deadEndpoint());
  installProgramFiles();

  auto opened = cli({"open"}, env);
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  auto first = readSession(h.sessionFile());
  ASSERT_TRUE(first) << opened.out << opened.err;
  EXPECT_EQ(opened.out, "Settings: " + first->url + "\n" + kWithoutManager + kHeadless);
  auto state = apiCall(*first, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // The agent's start line went to its log.
  EXPECT_THAT(readFile(h.stateDir() + "/agent.log"), MatchesRegex(kStamp + ".*\n"));
  EXPECT_EQ(processesWithHome(h.home.path()).size(), 1u);

  auto removed = cli({"uninstall"}, env);
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out, kSkipped + kFarewell);
  EXPECT_TRUE(eventually([&] { return portRefuses(first->port); }));
  expectEverythingGone();
  EXPECT_TRUE(eventually([&] { return processesWithHome(h.home.path()).empty(); }));

  auto on = cli({"contribute", "on"}, env);
  EXPECT_EQ(on.exitStatus, 0) << on.err;
  EXPECT_EQ(on.out, "RAM reporting enabled: true\n");
  auto second = h.waitSession();
  ASSERT_TRUE(second);
  state = apiCall(*second, "GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_THAT(state->body, HasSubstr("\"enabled\":true"));

  removed = cli({"uninstall"}, env);
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out, kSkipped + kFarewell);
  EXPECT_TRUE(eventually([&] { return portRefuses(second->port); }));
  expectEverythingGone();
  EXPECT_TRUE(eventually([&] { return processesWithHome(h.home.path()).empty(); }));
  EXPECT_EQ(h.systemctlLog(), GetParam().systemctlLog);
}

// The detached agent has no terminal, and a hang-up is one more way to end
// it: in order, with its session file gone and the reason logged.
TEST_P(NoManagerTest, HangUpEndsTheDetachedAgentInOrder) {
  if (!targetStartsItself()) {
    GTEST_SKIP() << kSelfStartUnderEmulator;
  }
  h.writeSettings(false, false, deadEndpoint());
  installProgramFiles();

  auto opened = cli({"open"}, env);
  ASSERT_EQ(opened.exitStatus, 0) << opened.err;
  auto session = readSession(h.sessionFile());
  ASSERT_TRUE(session) << opened.out << opened.err;
  const std::vector<pid_t> agents = processesWithHome(h.home.path());
  ASSERT_EQ(agents.size(), 1u);

  ASSERT_EQ(::kill(agents.front(), SIGHUP), 0);
  EXPECT_TRUE(eventually([&] { return processesWithHome(h.home.path()).empty(); }));
  EXPECT_FALSE(fileExists(h.sessionFile()));
  EXPECT_TRUE(portRefuses(session->port));
  EXPECT_THAT(readFile(h.stateDir() + "/agent.log"),
              HasSubstr("RAM Tormel Linux agent stopping: received SIGHUP\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Manager, NoManagerTest,
    ::testing::Values(noManagerCase{"no_runtime_directory", noManagerCase::unset, ""},
                      noManagerCase{"no_manager_socket", noManagerCase::noSocket, ""},
                      noManagerCase{
                          "systemctl_cannot_reach_the_bus", noManagerCase::noBus,
                          "--user start ram-tormel.service\n--user disable ram-tormel.service\n"
                          "--user start ram-tormel.service\n--user disable ram-tormel.service\n"}),
    [](const ::testing::TestParamInfo<noManagerCase>& param) {
      return std::string(param.param.name);
    });

// Whether another process holds the lock on file.
bool lockHeld(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

void expectProgramFilesGone(const agentHome& h) {
  for (const std::string& path :
       {h.sessionFile(), h.lockFile(), h.settingsFile(), h.stateDir(), h.configDir()}) {
    EXPECT_FALSE(fileExists(path)) << path;
  }
}

// An agent started by hand, reporting towards the sink: uninstall ends it,
// with a manager beside it (whose stop reaches only its own unit) and
// without one, and nothing is sent once the command has returned.
TEST_F(ClientTest, UninstallEndsAnAgentStartedByHand) {
  for (bool manager : {true, false}) {
    SCOPED_TRACE(manager ? "with a manager" : "without a manager");
    // A folder of its own each time: the sink's log is a file there.
    tempDir sinkDir;
    reportSink sink(sinkDir);
    h.writeSettings(true, false, sink.url("/status/200"));
    auto agent = h.start();
    auto session = h.waitSession();
    ASSERT_TRUE(session) << agent->err();
    ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; })) << agent->err();
    auto env = h.env;
    if (!manager) {
      env.erase("XDG_RUNTIME_DIR");
    }

    auto removed = cli({"uninstall"}, env);
    EXPECT_EQ(removed.exitStatus, 0) << removed.err;
    EXPECT_EQ(removed.out, manager ? kFarewell : kSkipped + kFarewell);
    // Its lock was free before the command returned; the process that
    // freed it may still be on its way out, so its status gets a moment.
    EXPECT_EQ(agent->waitExit(5s), 0);
    EXPECT_TRUE(portRefuses(session->port));
    EXPECT_THAT(agent->err(), HasSubstr("RAM Tormel Linux agent stopping: uninstalled\n"));
    EXPECT_EQ(sink.records().size(), 1u);
    expectProgramFilesGone(h);
  }
}

// A holder of the lock without a session (an agent whose session file is
// gone) is ended by SIGTERM; one that ignores it stops the uninstall before
// anything is removed, naming its pid.
TEST_F(ClientTest, UninstallEndsTheLockHolderOrRemovesNothing) {
  for (bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
    h.writeSettings(false, false, deadEndpoint());
    ::mkdir((h.home / ".local").c_str(), 0700);
    ::mkdir((h.home / ".local/state").c_str(), 0700);
    ::mkdir(h.stateDir().c_str(), 0700);
    writeFile(h.lockFile(), "", 0600);
    // flock(1) holds the lock itself; -o keeps it from the sleep it runs.
    const std::string trap = ignoresTerm ? "trap '' TERM; " : "";
    backgroundProcess holder(
        {"/bin/sh", "-c", trap + "exec flock -o '" + h.lockFile() + "' sleep 30"}, h.env,
        h.home / "holder.out", h.home / "holder.err");
    // Starting sh and flock(1) on a loaded machine is the only wait here.
    ASSERT_TRUE(eventually([&] { return lockHeld(h.lockFile()); }, 20s));

    auto removed = cli({"uninstall"}, h.env);
    if (ignoresTerm) {
      EXPECT_EQ(removed.exitStatus, 1);
      EXPECT_THAT(removed.err,
                  MatchesRegex(fatal("an agent of this user still runs (pid " +
                                     std::to_string(holder.pid()) + ") and could not be stopped")));
      EXPECT_EQ(removed.out, "");
      EXPECT_TRUE(fileExists(h.settingsFile()));
      EXPECT_TRUE(fileExists(h.lockFile()));
      EXPECT_TRUE(holder.signal(SIGKILL));
      holder.waitExit(5s);
    } else {
      EXPECT_EQ(removed.exitStatus, 0) << removed.err;
      EXPECT_EQ(removed.out, kFarewell);
      EXPECT_TRUE(holder.waitExit(5s).has_value());
      expectProgramFilesGone(h);
    }
  }
}

// A listener of the user's own behind the session that is no agent (another
// program took the port, and nothing holds the lock): it gets the stop
// request, refuses it, and is left alone; the uninstall goes on and says so.
TEST_F(ClientTest, UninstallWithoutAManagerGoesOnWhenTheAgentCannotBeStopped) {
  rawHttpServer standIn({cli::testing::httpAnswer(404, "404 page not found\n")});
  writeSession(standIn.url("/?token=" + kToken));
  h.writeSettings(false, false, deadEndpoint());
  auto env = h.env;
  env.erase("XDG_RUNTIME_DIR");

  auto removed = cli({"uninstall"}, env);
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Could not stop the running agent: local agent returned HTTP 404: 404 page "
            "not found\n" +
                kSkipped + kFarewell);
  ASSERT_EQ(standIn.requests().size(), 1u);
  EXPECT_THAT(standIn.requests()[0], StartsWith("POST /api/exit?reason=uninstall HTTP/1.1\r\n"));
  EXPECT_FALSE(fileExists(h.sessionFile()));
  EXPECT_FALSE(fileExists(h.settingsFile()));
  EXPECT_EQ(h.systemctlLog(), "");
}

// No service manager, so that open starts the agent itself, and settings
// that stop that agent at its start with their reason in agent.log.
class FailingSelfStartTest : public ClientTest {
 protected:
  void SetUp() override {
    if (!targetStartsItself()) {
      GTEST_SKIP() << kSelfStartUnderEmulator;
    }
    env.erase("XDG_RUNTIME_DIR");
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    writeFile(h.settingsFile(), "{\"device_id\": \"short\"}", 0600);
  }

  std::map<std::string, std::string> env = h.env;
  processSweeper sweeper{h.home.path()};
  const std::string log = h.stateDir() + "/agent.log";
  const std::string reason = "unexpected device ID length in settings " + h.settingsFile() +
                             "; delete the file to make a new one, or fix device_id";
};

// An agent started by open itself that cannot come up: its reason is in
// agent.log, which the error points to, and it names the settings file.
TEST_F(FailingSelfStartTest, AgentStartedWithoutAManagerThatFailsLeavesItsReasonInTheLog) {
  auto opened = cli({"open"}, env);
  EXPECT_EQ(opened.exitStatus, 1);
  EXPECT_EQ(opened.out, "");
  // The settings' own error follows, as status prints it.
  EXPECT_THAT(opened.err,
              MatchesRegex(fatal("agent could not open its local settings page; check: " + log +
                                 "; " + reason)));
  EXPECT_THAT(readFile(log), MatchesRegex(fatal(reason)));
  auto status = cli({"status"}, env);
  EXPECT_THAT(status.err, MatchesRegex(fatal(reason)));
  EXPECT_EQ(h.systemctlLog(), "");
  EXPECT_TRUE(eventually([&] { return processesWithHome(h.home.path()).empty(); }));
}

// agent.log gets an agent's standard error, and the program opens it
// itself: under a umask that takes nothing away it is still the user's
// alone, an older one that others could read is narrowed, a link in its
// place is not followed, and one of another account or open to the group's
// writes stops the command before anything starts.
TEST_F(FailingSelfStartTest, TheAgentsLogIsTheUsersAloneAndNoLinkIsFollowed) {
  const scopedUmask permissive(0);

  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older log readable by all" : "no log yet");
    ::unlink(log.c_str());
    if (older) {
      writeFile(log, "earlier\n", 0644);
    }
    auto opened = cli({"open"}, env);
    EXPECT_EQ(opened.exitStatus, 1);
    EXPECT_EQ(fileMode(log), 0600);
    EXPECT_THAT(readFile(log), MatchesRegex((older ? "earlier\n" : "") + fatal(reason)));
    EXPECT_TRUE(eventually([&] { return processesWithHome(h.home.path()).empty(); }));
  }

  ::unlink(log.c_str());
  const std::string target = h.home / "elsewhere";
  writeFile(target, "", 0600);
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  auto linked = cli({"open"}, env);
  EXPECT_EQ(linked.exitStatus, 1);
  EXPECT_THAT(linked.err, HasSubstr("agent is not running; could not start service: open " + log +
                                    ": Too many levels of symbolic links"));
  EXPECT_EQ(readFile(target), "");

  struct spoiled {
    const char* name;
    bool needsRoot;
    std::function<void()> spoil;
    std::string refusal;
  };
  const std::vector<spoiled> cases = {
      {"another_accounts", true,
       [&] { ASSERT_EQ(::chown(log.c_str(), spareUserId(), spareUserId()), 0); },
       log + " is not owned by this user"},
      {"open_to_group_writes", false, [&] { ASSERT_EQ(::chmod(log.c_str(), 0620), 0); },
       log + " is writable by other users"},
  };
  for (const spoiled& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root gives a file to another account
    }
    ::unlink(log.c_str());
    writeFile(log, "", 0600);
    c.spoil();
    for (const char* command : {"open", "contribute", "status"}) {
      SCOPED_TRACE(command);
      auto refused =
          command == std::string("contribute") ? cli({command, "on"}, env) : cli({command}, env);
      EXPECT_EQ(refused.exitStatus, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_THAT(refused.err, MatchesRegex(fatal(c.refusal)));
    }
    EXPECT_EQ(readFile(log), "");
  }
  EXPECT_EQ(h.systemctlLog(), "");
}

// Another local account takes the port of a stopped agent, whose session
// file stays behind. Its listener notes every connection and every byte.
class foreignListener {
 public:
  foreignListener(const tempDir& dir, unsigned short port)
      : log_(dir / "foreign.out"),
        process_({"/usr/bin/setpriv", "--reuid=" + std::to_string(spareUserId()),
                  "--regid=" + std::to_string(spareUserId()), "--clear-groups", "/usr/bin/python3",
                  "-c", kScript, std::to_string(port)},
                 minimalEnv(dir.path()), log_, dir / "foreign.err") {}

  bool listening() {
    return eventually([&] { return process_.out().starts_with("listening\n"); });
  }
  std::string heard() const { return process_.out(); }
  std::string errors() const { return process_.err(); }

 private:
  static inline const char* const kScript =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.listen(8)\n"
      "print('listening', flush=True)\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    print('accepted', flush=True)\n"
      "    c.settimeout(1)\n"
      "    try:\n"
      "        while True:\n"
      "            d = c.recv(65536)\n"
      "            if not d:\n"
      "                break\n"
      "            print(d.decode('latin-1'), flush=True)\n"
      "    except OSError:\n"
      "        pass\n"
      "    c.close()\n";

  std::string log_;
  backgroundProcess process_;
};

TEST_F(OpenTest, AnotherUsersListenerOnAStoppedAgentsPortGetsNothing) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  h.writeSettings(true, false, deadEndpoint());
  ::unlink(h.sessionFile().c_str());
  auto agent = h.start();
  auto old = h.waitSession();
  ASSERT_TRUE(old) << agent->err();
  // "Stop agent" on the page: the session file stays.
  ASSERT_TRUE(apiCall(*old, "POST", "/api/exit"));
  ASSERT_EQ(agent->waitExit(10s), 0);
  ASSERT_TRUE(fileExists(h.sessionFile()));
  foreignListener foreign(h.home, old->port);
  ASSERT_TRUE(foreign.listening()) << foreign.errors();
  const std::string notServed =
      "127.0.0.1:" + std::to_string(old->port) + " is not served by this user's agent";

  auto sent = cli({"send"});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_THAT(sent.err, MatchesRegex(fatal("Post \"http://127.0.0.1:" + std::to_string(old->port) +
                                           "/api/send\": " + notServed + kWayOut)));
  // No listener of this user's: contribute saves the switch itself and
  // sends nothing to the stranger.
  auto off = cli({"contribute", "off"});
  EXPECT_EQ(off.exitStatus, 0) << off.err;
  EXPECT_EQ(off.out, "RAM reporting enabled: false\n");
  EXPECT_EQ(settingsText(), settingsLayout(false, false, deadEndpoint()));

  // open counts the session as missing and starts the service.
  const std::string pidFile = h.home / "agent.pid";
  useStartingSystemctl(pidFile);
  auto env = h.env;
  env["DISPLAY"] = ":0";
  env["PATH"] = openerDir + ":" + h.env["PATH"];
  auto opened = cli({"open"}, env);
  ASSERT_TRUE(eventually([&] { return fileExists(pidFile); }));
  const pid_t agentPid = std::stoi(readFile(pidFile));
  auto fresh = readSession(h.sessionFile());
  EXPECT_EQ(opened.exitStatus, 0) << opened.err << readFile(h.home / "agent.err");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->port, old->port);
  EXPECT_EQ(opened.out, "Settings: " + fresh->url + "\n");
  EXPECT_EQ(h.systemctlLog(), "--user start ram-tormel.service\n");
  auto live = apiCall(*fresh, "GET", "/api/state");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  ASSERT_TRUE(eventually([&] { return fileExists(openerDir + "/args"); }));
  EXPECT_THAT(readFile(openerDir + "/args"),
              HasSubstr("http://127.0.0.1:" + std::to_string(fresh->port) + "/"));

  // The other account's listener took connections, but not a byte of them,
  // the token least: whose the socket is is judged after connecting, before
  // anything is written.
  EXPECT_THAT(foreign.heard(), MatchesRegex("listening\n(accepted\n)*"));
  EXPECT_THAT(foreign.heard(), ::testing::Not(HasSubstr(old->token)));
  stopStarted(agentPid, fresh->port);
}

// ----- the program's own files of the wrong kind or size ---------------------------

struct ownFileCase {
  const char* name;
  bool settingsIsFifo;  // else settings.json is valid; session.json is the FIFO
  std::vector<std::string> args;
  std::string error;  // the fatal line's text, FILE standing for the read error
  std::string systemctl;
};

void PrintTo(const ownFileCase& c, std::ostream* out) {
  *out << c.name;
}

class OwnFileFifoTest : public ClientTest, public ::testing::WithParamInterface<ownFileCase> {};

// Opening a FIFO for reading waits for a writer that never comes; every
// command that reads the file refuses it instead and says which file.
TEST_P(OwnFileFifoTest, FifoIsRefusedWithoutWaiting) {
  const ownFileCase& c = GetParam();
  h.writeSettings(false, false, deadEndpoint());
  ::mkdir((h.home / ".local").c_str(), 0700);
  ::mkdir((h.home / ".local/state").c_str(), 0700);
  ::mkdir(h.stateDir().c_str(), 0700);
  const std::string fifo = c.settingsIsFifo ? h.settingsFile() : h.sessionFile();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto result = cli(c.args);
  ASSERT_FALSE(result.timedOut) << "the command waited on the FIFO";
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  std::string error = c.error;
  if (auto at = error.find("FILE"); at != std::string::npos) {
    error.replace(at, 4, "read " + fifo + ": not a regular file");
  }
  EXPECT_THAT(result.err, MatchesRegex(fatal(error)));
  EXPECT_EQ(h.systemctlLog(), c.systemctl);
  // Nothing was written in its place.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OwnFileFifoTest,
    ::testing::Values(
        ownFileCase{"status_settings", true, {"status"}, "FILE", ""},
        ownFileCase{"contribute_off_settings", true, {"contribute", "off"}, "FILE", ""},
        ownFileCase{"send_session",
                    false,
                    {"send"},
                    "FILE; the agent is not running: start it with ram-tormel open",
                    ""},
        ownFileCase{"contribute_off_session",
                    false,
                    {"contribute", "off"},
                    "cannot reach active agent: FILE" + kRestartHint,
                    ""},
        // open takes an unreadable session file for a stopped agent.
        ownFileCase{
            "open_session", false, {"open"}, kJournal, "--user start ram-tormel.service\n"}),
    [](const ::testing::TestParamInfo<ownFileCase>& param) {
      return std::string(param.param.name);
    });

// A file far beyond the limit is refused after reading just past the
// limit: the peak resident set stays small (the file is sparse, so its size
// costs no disk).
TEST_F(ClientTest, HugeOwnFileIsRefusedWithoutTakingItWhole) {
  constexpr long kPeakLimitKiB = 64 * 1024;
  struct row {
    bool settings;  // else session.json
    std::vector<std::string> args;
  };
  const row rows[] = {{true, {"status"}}, {false, {"send"}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    h.writeSettings(false, false, deadEndpoint());
    writeFile(h.sessionFile(), "", 0600);
    const std::string huge = r.settings ? h.settingsFile() : h.sessionFile();
    ASSERT_EQ(::truncate(huge.c_str(), off_t{300} << 20), 0);

    auto result = cli(r.args);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex(fatal("read " + huge + ": file too large (over 1 MiB)" +
                                               (r.settings ? "" : kWayOut))));
    EXPECT_GT(result.peakRssKiB, 0);
    EXPECT_LE(result.peakRssKiB, kPeakLimitKiB);
  }
}

}  // namespace
}  // namespace tormel::testing
