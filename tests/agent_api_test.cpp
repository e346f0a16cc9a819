// The local API of a running `ram-tormel run`, with a fake systemctl on PATH
// and a local report sink: the wiring of each route through the real
// process, its server, its token and its commands. What each route answers
// case by case is tested through the handler in agent/handler_test.cpp.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/handler.h"
#include "agent_harness.h"

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts the real agent in a scratch home, talks HTTP to it over loopback and compares answers,
// the settings file, the fake systemctl's log and the sink's records. The AgentApi fixture holds
// the shared state: the home, the process, and the session whose port and token the requests use.
// SetUp begins with contribution off, so a test that wants reports must first turn it on through
// the settings route. Two text builders keep request bodies and the expected file apart. The tests
// without a user service manager build their own home for each case, because the environment has
// to differ before the agent starts.
const std::string kDevice = "00112233445566778899aabbccddeeff";
const headerList kSecurityNames = {
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
};

// Position counts here: the four fixed headers must fill places 0 to 3 and the policy place 4. A
// failed size assertion leaves only this helper, so the calling test goes on.
void expectSecurityHeadersFirst(const httpAnswer& answer) {
  // Five entries at least, or the read of headers[4] below would be out of range.
  ASSERT_GE(answer.headers.size(), 5u);
  for (std::size_t i = 0; i < kSecurityNames.size(); ++i) {
    EXPECT_EQ(answer.headers[i], kSecurityNames[i]);
  }
  EXPECT_EQ(answer.headers[4].first, "Content-Security-Policy");
  EXPECT_THAT(answer.headers[4].second, StartsWith("default-src 'none'; "));
}

// The endpoint goes in without JSON escaping, so callers must pass one that has no quotes,
// backslashes or control characters.
std::string settingsBody(bool enabled, bool autostart, const std::string& endpoint) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") +
         ",\"start_with_linux\":" + (autostart ? "true" : "false") + ",\"endpoint\":\"" + endpoint +
         "\"}";
}

// Compared with the saved file byte for byte: member order, two-space indent and the absence of a
// final line feed all count. The device_id must be the one the home's settings began with, which
// shows that a save keeps it.
std::string settingsFileText(bool enabled, bool autostart, const std::string& endpoint) {
  return "{\n  \"device_id\": \"" + kDevice + "\",\n  \"endpoint\": \"" + endpoint +
         "\",\n  \"enabled\": " + (enabled ? "true" : "false") +
         ",\n  \"start_with_linux\": " + (autostart ? "true" : "false") + "\n}";
}

class AgentApi : public ::testing::Test {
 protected:
  // The settings must be on disk before the agent starts and reads them. If no session appears,
  // the fatal failure skips the test body, but TearDown still runs.
  void SetUp() override {
    user.writeSettings(false, false, "https://reports.example/api/ram/report");
    process = user.start();
    auto found = user.waitSession();
    ASSERT_TRUE(found) << process->err();
    session = *found;
  }

  void TearDown() override {
    // A test such as the uninstall one has already seen its agent end. The optional is true
    // whenever there is an exit status, even 0, so this asks only whether the process is gone.
    if (process->waitExit(0ms)) {
      return;
    }
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitExit(5s), 0);
  }

  std::optional<httpAnswer> call(const std::string& method, const std::string& path,
                                 std::optional<std::string> body = std::nullopt) {
    return apiCall(session, method, path, std::move(body));
  }

  // A failed request gives an empty string, so a polling caller finds no match and tries again
  // instead of reading an empty optional.
  std::string state() {
    auto answer = call("GET", "/api/state");
    return answer ? answer->body : "";
  }

  // Declared before the process, so it is destroyed after it and the home outlives the agent's
  // handle.
  agentHome user;
  std::unique_ptr<backgroundProcess> process;
  sessionRecord session;
};

// One request for each route, through the running agent and its session's
// token: the token counts only in its route's place, and each route gives
// its own kind of answer. What each route does is the handler's tests' part.
TEST_F(AgentApi, EachRouteAnswersWithTheTokenInItsPlaceOnly) {
  const std::string json = "application/json; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  struct row {
    std::string method;
    std::string target;
    bool withToken;
    int status;
    std::string type;
  };
  // The POST routes that would change something appear only without the token, so the checks after
  // the loop can demand an empty systemctl log and a live agent. The two /unknown rows fix the
  // order of checks: 403 without the token, and 404 only once the token is right.
  const std::vector<row> rows = {
      {"GET", "/?token=" + session.token, false, 200, "text/html; charset=utf-8"},
      {"GET", "/", true, 403, text},  // header only: the page wants the query
      {"GET", "/api/state", true, 200, json},
      {"GET", "/api/state", false, 403, text},
      {"GET", "/api/history", true, 200, json},
      {"GET", "/api/history", false, 403, text},
      {"GET", "/api/preview", true, 200, json},
      {"GET", "/api/preview", false, 403, text},
      {"POST", "/api/ticket", true, 200, json},
      {"POST", "/api/ticket", false, 403, text},
      {"POST", "/api/settings", false, 403, text},
      {"POST", "/api/send", false, 403, text},
      {"POST", "/api/exit", false, 403, text},
      {"POST", "/api/uninstall", false, 403, text},
      {"GET", "/unknown", false, 403, text},
      {"GET", "/unknown", true, 404, text},
      {"HEAD", "/", true, 404, text},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.method + " " + each.target + (each.withToken ? " with token" : ""));
    headerList headers;
    if (each.withToken) {
      headers.emplace_back(kTokenHeader, session.token);
    }
    // An answer to HEAD has no body whatever its length header says, so the reader has to be told.
    const bool head = each.method == "HEAD";
    // The qualified name keeps std::exchange out of the lookup, which std arguments could
    // otherwise bring in.
    auto answer =
        testing::exchange(session.port, buildRequest(each.method, each.target, headers), head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, each.status);
    expectSecurityHeadersFirst(*answer);
    EXPECT_EQ(answer->headerOr("Content-Type"), each.type);
    if (head) {
      EXPECT_EQ(answer->body, "");
    } else if (each.status == 403) {
      EXPECT_EQ(answer->body, "Not authorized\n");
    } else if (each.status == 404) {
      EXPECT_EQ(answer->body, "404 page not found\n");
    }
  }
  // None of them changed anything or ran a command.
  EXPECT_EQ(user.systemctlLog(), "");
  EXPECT_FALSE(process->waitExit(0ms));
}

// The browser's icon request carries no token: an empty answer with the
// security headers, on a connection that stays usable, and only for GET of
// exactly that path.
TEST_F(AgentApi, FaviconIsAnEmpty204WithoutTheToken) {
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken ? "with token" : "without token");
    headerList headers;
    if (withToken) {
      headers.emplace_back(kTokenHeader, session.token);
    }
    loopbackConnection connection(session.port);
    ASSERT_TRUE(connection.connected());
    // The second round passes only if the first answer ended cleanly and the agent left the
    // connection open.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(connection.send(buildRequest("GET", "/favicon.ico", headers)));
      auto answer = connection.readAnswer(5s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 204);
      expectSecurityHeadersFirst(*answer);
      EXPECT_EQ(answer->body, "");
    }
  }
  // Near misses: another method, a trailing slash and one letter too many. Each falls back to the
  // token check and gets 403, not 404.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/favicon.ico"}, {"GET", "/favicon.ico/"}, {"GET", "/favicon.icon"}}) {
    SCOPED_TRACE(method + " " + target);
    auto answer = testing::exchange(session.port, buildRequest(method, target, {}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
  }
}

TEST_F(AgentApi, StateListsTheSnapshotMembersInOrder) {
  std::string body = state();
  static const std::regex layout(
      "\\{\"enabled\":false,\"start_with_linux\":false,"
      "\"endpoint\":\"https://reports\\.example/api/ram/report\","
      "\"total_bytes\":[1-9][0-9]*,\"available_bytes\":[0-9]+,\"last_attempt\":\"\","
      "\"last_success\":\"\",\"last_error\":\"\",\"reporting\":false,\"interval_minutes\":5,"
      "\"started_by\":\"itself\",\"service_manager\":true\\}\n");
  EXPECT_TRUE(std::regex_match(body, layout)) << body;
}

// What the agent learns at start from its environment: a MANAGERPID that
// names its parent (this test) says the manager started it, any other does
// not; the manager's socket in the runtime directory says one is reachable.
TEST(AgentApiStart, StateSaysWhoStartedTheAgentAndWhetherAManagerIsThere) {
  const std::string parent = std::to_string(::getpid());
  const struct {
    const char* name;
    std::optional<std::string> managerPid;
    bool runtime;
    bool socket;
    const char* startedBy;
    bool serviceManager;
  } cases[] = {
      {"by hand, desktop session", std::nullopt, true, true, "itself", true},
      {"by the manager", parent, true, true, "manager", true},
      {"MANAGERPID of another process", std::to_string(::getppid()), true, true, "itself", true},
      {"empty MANAGERPID", std::string(), true, true, "itself", true},
      {"no runtime directory", std::nullopt, false, false, "itself", false},
      {"runtime directory without the socket", std::nullopt, true, false, "itself", false},
      {"the manager's pid, no socket", parent, true, false, "manager", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentHome user;
    if (!c.runtime) {
      user.env.erase("XDG_RUNTIME_DIR");
    }
    if (!c.socket) {
      ::unlink((user.runtimeDir() + "/systemd/private").c_str());
    }
    if (c.managerPid) {
      user.env["MANAGERPID"] = *c.managerPid;
    }
    auto process = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << process->err();
    auto answer = apiCall(*session, "GET", "/api/state");
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->body, HasSubstr(std::string("\"interval_minutes\":5,\"started_by\":\"") +
                                        c.startedBy + "\",\"service_manager\":" +
                                        (c.serviceManager ? "true" : "false") + "}\n"));
    ASSERT_TRUE(process->signal(SIGTERM));
    EXPECT_EQ(process->waitExit(10s), 0);
  }
}

TEST_F(AgentApi, SettingsChangeIsSavedAndSwitchesAutostart) {
  // The endpoint has a space at each end, and the file and the state below must show it trimmed.
  // Contribution stays off, so nothing is sent to that address.
  auto answer = call("POST", "/api/settings",
                     settingsBody(false, true, " https://other.example/api/ram/report "));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"status\":\"saved\"}\n");
  EXPECT_EQ(readFile(user.settingsFile()),
            settingsFileText(false, true, "https://other.example/api/ram/report"));
  EXPECT_EQ(fileMode(user.settingsFile()), 0600);
  // The log holds every call since the start, so equality also shows that systemctl ran once.
  EXPECT_EQ(user.systemctlLog(), "--user enable ram-tormel.service\n");
  EXPECT_THAT(state(),
              HasSubstr("\"start_with_linux\":true,\"endpoint\":\"https://other.example/"));
}

// Autostart belongs to the user service manager; where there is none the
// answer says so instead of passing on a bus error.
TEST(AgentApiWithoutManager, AutostartOnIsRefusedWithAClearError) {
  // In the first two cases the expected log is empty: the agent must refuse before it runs
  // systemctl. In the third it does run it, and the failure must lead to the same answer.
  const struct {
    const char* name;
    bool unsetRuntime;
    bool removeSocket;
    std::string systemctlLog;
  } cases[] = {
      {"no runtime directory", true, false, ""},
      {"no manager socket", false, true, ""},
      {"systemctl cannot reach the bus", false, false, "--user enable ram-tormel.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentHome user;
    if (c.unsetRuntime) {
      user.env.erase("XDG_RUNTIME_DIR");
    }
    if (c.removeSocket) {
      ::unlink((user.runtimeDir() + "/systemd/private").c_str());
    }
    writeFile(user.bin + "/err", "Failed to connect to bus: No medium found\n");
    writeFile(user.bin + "/exit", "1");
    user.writeSettings(false, false, "https://reports.example/api/ram/report");
    // Taken before the start and compared after the refusal. The request also turns contribution
    // on, so an unchanged file shows that no half of it was saved.
    const std::string before = readFile(user.settingsFile());
    auto process = user.start();
    auto session = user.waitSession();
    ASSERT_TRUE(session) << process->err();

    auto answer = apiCall(*session, "POST", "/api/settings",
                          settingsBody(true, true, "https://reports.example/api/ram/report"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body,
              "autostart needs the systemd user service manager, which is not running\n");
    EXPECT_EQ(readFile(user.settingsFile()), before);
    EXPECT_EQ(user.systemctlLog(), c.systemctlLog);
    // There is no fixture here to stop the agent, so each case ends its own.
    ASSERT_TRUE(process->signal(SIGTERM));
    EXPECT_EQ(process->waitExit(10s), 0);
  }
}

TEST_F(AgentApi, ReportsFollowTheSettingsAndReportNow) {
  reportSink sink(user.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  auto count = [&] { return sink.records().size(); };

  auto answer = call("POST", "/api/send", std::string("{}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "Enable contribution first\n");

  // Off to on: one report at once.
  ASSERT_EQ(
      call("POST", "/api/settings", settingsBody(true, false, sink.url("/status/200")))->status,
      200);
  ASSERT_TRUE(eventually([&] { return count() == 1; })) << sink.errors();
  // The sink has the request before the agent has finished with the answer. Waiting for the
  // attempt to end keeps the next step from meeting one still under way.
  ASSERT_TRUE(eventually([&] { return state().find("\"reporting\":false") != std::string::npos; }));
  // On, same endpoint: none.
  ASSERT_EQ(
      call("POST", "/api/settings", settingsBody(true, false, sink.url("/status/200")))->status,
      200);
  // On, another endpoint: one more.
  ASSERT_EQ(
      call("POST", "/api/settings", settingsBody(true, false, sink.url("/status/204")))->status,
      200);
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  ASSERT_TRUE(eventually([&] { return state().find("\"reporting\":false") != std::string::npos; }));
  // Report now.
  answer = call("POST", "/api/send", std::string("{}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"status\":\"sending\"}\n");
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  // The attempt over, and no other one since.
  ASSERT_TRUE(eventually([&] { return state().find("\"reporting\":false") != std::string::npos; }));
  EXPECT_EQ(count(), 3u);
  auto records = sink.records();
  // The paths tell which step made which report. Had saving the same endpoint sent one,
  // /status/200 would stand in records[1] as well.
  EXPECT_THAT(records[0], HasSubstr("\"path\": \"/status/200\""));
  EXPECT_THAT(records[1], HasSubstr("\"path\": \"/status/204\""));
  EXPECT_THAT(records[2], HasSubstr("\"path\": \"/status/204\""));
}

TEST_F(AgentApi, UninstallRemovesTheProgramsFilesAndEnds) {
  const std::vector<std::string> installed = {
      user.home / ".local/bin/ram-tormel",
      user.home / ".config/systemd/user/ram-tormel.service",
      user.home / ".local/share/applications/ram-tormel.desktop",
      user.home / ".local/share/icons/hicolor/scalable/apps/ram-tormel.svg",
  };
  for (const auto& file : installed) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    writeFile(file, "installed");
  }
  auto answer = call("POST", "/api/uninstall", std::string("{}"));
  // The clock starts once the answer is here, and the agent must stay up at least 200 ms longer
  // before it ends.
  auto answered = steady::now();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"status\":\"uninstalling\"}\n");
  EXPECT_EQ(process->waitExit(5s), 0);
  EXPECT_GE(msSince(answered), 200);
  for (const auto& gone : installed) {
    EXPECT_FALSE(fileExists(gone)) << gone;
  }
  // The directories must go too, not just the files in them.
  for (const auto& gone : {user.settingsFile(), user.sessionFile(), user.lockFile(),
                           user.configDir(), user.stateDir()}) {
    EXPECT_FALSE(fileExists(gone)) << gone;
  }
  // Order matters in this comparison: the unit is disabled first, and the manager reloads
  // afterwards.
  EXPECT_EQ(user.systemctlLog(), "--user disable ram-tormel.service\n--user daemon-reload\n");
}

}  // namespace
}  // namespace tormel::testing
