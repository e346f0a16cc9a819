// ram-tormel-collector as its operator and its agents meet it: its commands,
// the answers of `serve` over real loopback sockets, and the real agent
// reporting into it over TLS.

#include <signal.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "loopback_client.h"
#include "manager_socket.h"
#include "report/encode.h"
#include "report/report.h"
#include "store/postgres_test_server.h"
#include "test_servers.h"

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;

std::string collectorExecutable() {
  return TORMEL_COLLECTOR_EXECUTABLE;
}

processResult collector(const std::vector<std::string>& words, const std::string& home) {
  std::vector<std::string> args = {collectorExecutable()};
  args.insert(args.end(), words.begin(), words.end());
  return runProcess({args, minimalEnv(home), std::nullopt, 20s});
}

std::string utcText(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string reportBody(const std::string& device, const std::string& reportedAt) {
  return "{\"device_id\":\"" + device +
         "\",\"total_bytes\":8589934592,\"available_bytes\":4294967296,\"reported_at\":\"" +
         reportedAt + "\"}";
}

// The reports table as the agent's bodies, read with SQLite itself.
std::vector<std::string> storedBodies(const std::string& file) {
  std::vector<std::string> bodies;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return bodies;
  }
  sqlite3_stmt* rows = nullptr;
  const char* query =
      "SELECT device_id, total_bytes, available_bytes, reported_at FROM reports "
      "ORDER BY reported_at_s, device_id";
  if (sqlite3_prepare_v2(db, query, -1, &rows, nullptr) == SQLITE_OK) {
    while (sqlite3_step(rows) == SQLITE_ROW) {
      collector::ramReport report;
      report.deviceId = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
      // Counts past 2^63 are kept as their two's complement.
      report.totalBytes = static_cast<std::uint64_t>(sqlite3_column_int64(rows, 1));
      report.availableBytes = static_cast<std::uint64_t>(sqlite3_column_int64(rows, 2));
      report.reportedAt = reinterpret_cast<const char*>(sqlite3_column_text(rows, 3));
      bodies.push_back(collector::encodeReport(report));
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return bodies;
}

// One `serve` in the background, on a port of the system's choosing.
class runningCollector {
 public:
  runningCollector(const tempDir& dir, std::vector<std::string> words,
                   std::map<std::string, std::string> extraEnv = {}) {
    std::vector<std::string> args = {collectorExecutable(), "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), words.begin(), words.end());
    auto env = minimalEnv(dir.path());
    env.insert(extraEnv.begin(), extraEnv.end());
    // A log of its own per start: a file of an earlier start would show
    // that start's port until this one has truncated it.
    static int starts = 0;
    const std::string tag = "collector" + std::to_string(++starts);
    process_ =
        std::make_unique<backgroundProcess>(args, env, dir / (tag + ".out"), dir / (tag + ".err"));
    static const std::regex serving("serving reports on 127\\.0\\.0\\.1:([0-9]+) ");
    eventually([&] {
      std::smatch match;
      const std::string log = process_->err();
      if (std::regex_search(log, match, serving)) {
        port_ = static_cast<unsigned short>(std::stoi(match[1]));
      }
      return port_ != 0 || process_->waitExit(0ms).has_value();
    });
  }

  unsigned short port() const { return port_; }
  backgroundProcess& process() { return *process_; }

  // SIGTERM, and the exit status of the orderly stop.
  std::optional<int> stop() {
    process_->signal(SIGTERM);
    return process_->waitExit(10s);
  }

 private:
  std::unique_ptr<backgroundProcess> process_;
  unsigned short port_ = 0;
};

TEST(CollectorCommands, HelpPrintsEachUsageAndDoesNothingElse) {
  tempDir home;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--help"},
                                                {"serve", "--help"},
                                                {"check", "--help"},
                                                {"serve", "--listen", "127.0.0.1:1", "--help"}}) {
    SCOPED_TRACE(words.back() + " after " + words.front());
    processResult result = collector(words, home.path());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Usage: ram-tormel-collector"));
    EXPECT_EQ(result.err, "");
  }
  // Neither command made a database, nor its folders.
  EXPECT_FALSE(fileExists(home / ".local"));
}

TEST(CollectorCommands, UnknownWordsExitTwoWithTheUsage) {
  tempDir home;
  for (const std::vector<std::string>& words : {std::vector<std::string>{},
                                                {"bogus"},
                                                {"summary"},
                                                {"prune"},
                                                {"serve", "--bogus"},
                                                {"check", "extra"},
                                                {"serve", "--listen"},
                                                {"serve", "--listen", "localhost:80"},
                                                {"serve", "--tls-cert", "a.pem"},
                                                {"serve", "--keep-days", "0"},
                                                {"serve", "--trust-proxy", "10.0.0.1/8"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    processResult result = collector(words, home.path());
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Usage: ram-tormel-collector"));
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fileExists(home / ".local"));
}

TEST(CollectorCommands, CheckNamesWhatItCannotOpenInOneLine) {
  tempDir home;
  processResult missing = collector({"check", "--database", home / "none.db"}, home.path());
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.err, HasSubstr("none.db"));
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_FALSE(fileExists(home / "none.db"));

  writeFile(home / "junk.db", std::string(4096, 'x'));
  processResult junk = collector({"check", "--database", home / "junk.db"}, home.path());
  EXPECT_EQ(junk.exitStatus, 1);
  EXPECT_EQ(std::count(junk.err.begin(), junk.err.end(), '\n'), 1) << junk.err;
}

// Without --database the reports go under the home directory, in private
// folders; check finds them there as serve left them.
TEST(CollectorCommands, CheckCountsTheRowsOfAFreshAndAUsedDatabase) {
  tempDir home;
  const std::string file = home / ".local/state/ram-tormel-collector/reports.db";
  {
    runningCollector server(home, {});
    ASSERT_NE(server.port(), 0) << server.process().err();
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(fileMode(home / ".local/state/ram-tormel-collector"), 0700);
  processResult fresh = collector({"check"}, home.path());
  EXPECT_EQ(fresh.exitStatus, 0) << fresh.err;
  EXPECT_THAT(fresh.out, HasSubstr("kind: sqlite\nschema version: 1\nreports: 0\n"));

  {
    runningCollector server(home, {"--database", file});
    ASSERT_NE(server.port(), 0) << server.process().err();
    const std::time_t now = std::time(nullptr);
    for (const char* device :
         {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"}) {
      auto answer = exchange(server.port(), buildRequest("POST", "/api/ram/report",
                                                         {{"Content-Type", "application/json"}},
                                                         reportBody(device, utcText(now))));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 204) << answer->body;
    }
    EXPECT_EQ(server.stop(), 0);
  }
  processResult used = collector({"check", "--database", file}, home.path());
  EXPECT_EQ(used.exitStatus, 0) << used.err;
  EXPECT_THAT(used.out, HasSubstr("kind: sqlite\nschema version: 1\nreports: 2\n"));
  EXPECT_THAT(used.out, HasSubstr("table reports: 2\n"));
}

struct statusCase {
  const char* name;
  std::string request;
  int status;
  const char* bodyHas;  // in the answer's body, or nullptr
};

// Under a manager of Type=notify services: ready once the port takes
// reports, and stopping before it answers what waits.
TEST(CollectorServe, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  tempDir dir;
  managerSocket manager(dir / "notify");
  ASSERT_TRUE(manager.bound());
  runningCollector server(dir, {"--database", dir / "reports.db"},
                          {{"NOTIFY_SOCKET", dir / "notify"}});
  ASSERT_NE(server.port(), 0) << server.process().err();
  EXPECT_EQ(manager.receive(10s), "READY=1");
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(manager.receive(10s), "STOPPING=1");
}

TEST(CollectorServe, AnswersEachKindOfRequestWithItsStatus) {
  tempDir dir;
  runningCollector server(dir, {"--database", dir / "reports.db"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const std::time_t now = std::time(nullptr);
  const std::string first = "0123456789abcdef0123456789abcdef";
  const std::string second = "11111111111111111111111111111111";
  const headerList json = {{"Content-Type", "application/json"}};
  auto post = [&](const std::string& body) {
    return buildRequest("POST", "/api/ram/report", json, body);
  };

  const std::vector<statusCase> cases = {
      {"a report", post(reportBody(first, utcText(now))), 204, nullptr},
      {"its repeat", post(reportBody(first, utcText(now))), 204, nullptr},
      {"a bad id", post(reportBody("ABC", utcText(now))), 400, "device_id"},
      {"an unknown key", post("{\"device_id\":\"" + first + "\",\"extra\":1}"), 400, "extra"},
      {"a stale time", post(reportBody(second, utcText(now - 3 * 86400))), 400, "reported_at"},
      {"past 4 KiB", post(std::string(5000, ' ')), 413, nullptr},
      {"not JSON",
       buildRequest("POST", "/api/ram/report", {{"Content-Type", "text/plain"}},
                    reportBody(second, utcText(now))),
       415, nullptr},
      {"another method", buildRequest("PUT", "/api/ram/report", json, "{}"), 405, nullptr},
      {"another path", buildRequest("GET", "/api/summary"), 404, nullptr},
      {"the page", buildRequest("GET", "/"), 404, nullptr},
      // Two different reports of one device within 10 s: the second waits.
      {"the device's next report", post(reportBody(first, utcText(now - 1))), 429, nullptr},
      // And the exact repeat of the one admitted is still answered 204.
      {"its repeat past the limit", post(reportBody(first, utcText(now))), 204, nullptr},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto answer = exchange(server.port(), item.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, item.status) << answer->body;
    if (item.bodyHas != nullptr) {
      const auto error = nlohmann::json::parse(answer->body, nullptr, false);
      ASSERT_TRUE(error.is_object()) << answer->body;
      EXPECT_THAT(error.value("error", ""), HasSubstr(item.bodyHas));
    }
    if (item.status == 429) {
      EXPECT_THAT(answer->headerOr("Retry-After"), ::testing::MatchesRegex("[1-9][0-9]*"));
    }
    if (item.status == 204) {
      EXPECT_EQ(answer->body, "");
    }
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(storedBodies(dir / "reports.db"),
            std::vector<std::string>{reportBody(first, utcText(now))});
  // The last line counts the reports by outcome; no report is logged.
  const std::string log = server.process().err();
  EXPECT_THAT(log, HasSubstr("accepted 1, duplicate 2, invalid 3, throttled 1"));
  // Its start and its stop, and never a line per report.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find(first), std::string::npos) << log;
}

// --max-connections reaches the server: past it a new connection is closed
// at once, and those held are still served.
TEST(CollectorServe, HoldsNoMoreConnectionsThanMaxConnectionsSays) {
  tempDir dir;
  runningCollector server(dir, {"--database", dir / "reports.db", "--max-connections", "2"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  loopbackConnection first(server.port());
  loopbackConnection second(server.port());
  // Both are answered, so both are counted before the third comes.
  for (auto* connection : {&first, &second}) {
    ASSERT_TRUE(connection->send(buildRequest("GET", "/")));
    ASSERT_TRUE(connection->readAnswer().has_value());
  }
  loopbackConnection third(server.port());
  EXPECT_TRUE(third.waitClosed(10s));
  ASSERT_TRUE(first.send(buildRequest("GET", "/")));
  EXPECT_TRUE(first.readAnswer().has_value());
  EXPECT_EQ(server.stop(), 0);
}

// The same answers and the same one row over PostgreSQL, and check reads
// it there.
TEST(CollectorServe, StoresARepeatOnceInPostgresql) {
  const std::string record = collector::testing::requiredVariable("TORMEL_PG_RECORD");
  ASSERT_FALSE(record.empty());
  const std::string socketDir = collector::testing::socketOf(record);
  collector::testing::scratchDatabase database(socketDir);
  const std::string url = database.url();
  tempDir dir;
  {
    runningCollector server(dir, {"--database", url});
    ASSERT_NE(server.port(), 0) << server.process().err();
    const std::string report =
        reportBody("0123456789abcdef0123456789abcdef", utcText(std::time(nullptr)));
    for (int n = 0; n < 2; ++n) {
      auto answer = exchange(
          server.port(),
          buildRequest("POST", "/api/ram/report", {{"Content-Type", "application/json"}}, report));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 204) << answer->body;
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_THAT(server.process().err(), HasSubstr("into PostgreSQL"));
    // The URL may carry a password: it is never logged.
    EXPECT_EQ(server.process().err().find(socketDir), std::string::npos);
  }
  processResult checked = collector({"check", "--database", url}, dir.path());
  EXPECT_EQ(checked.exitStatus, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("kind: postgresql\nschema version: 1\nreports: 1\n"));
}

// The agent's bodies, as its history keeps them.
std::vector<std::string> historyBodies(const agentHome& user) {
  std::vector<std::string> bodies;
  for (const auto& record : readJsonLines(user.stateDir() + "/history.jsonl")) {
    const auto status = record.find("status");
    if (status != record.end() && *status == 204) {
      bodies.push_back(record.value("body", ""));
    }
  }
  return bodies;
}

TEST(CollectorServe, TheRealAgentReportsIntoItOverTls) {
  agentHome user;
  tempDir dir;
  auto certs = makeCertificates(dir.path(), {});
  ASSERT_TRUE(certs);
  runningCollector server(dir, {"--tls-cert", certs->certFile, "--tls-key", certs->keyFile,
                                "--database", dir / "reports.db"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  user.env["SSL_CERT_FILE"] = certs->caFile;
  user.writeSettings(true, false,
                     "https://127.0.0.1:" + std::to_string(server.port()) + "/api/ram/report");
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  ASSERT_TRUE(eventually([&] { return historyBodies(user).size() == 1; }, 10s))
      << readFile(user.stateDir() + "/history.jsonl") << server.process().err();
  EXPECT_EQ(storedBodies(dir / "reports.db"), historyBodies(user));

  // The certificate and key are read again on SIGHUP, and the next
  // connection is served under them.
  ASSERT_TRUE(server.process().signal(SIGHUP));
  ASSERT_TRUE(eventually([&] {
    return server.process().err().find("certificate and key read again") != std::string::npos;
  })) << server.process().err();

  // The device's next report is held to one each 10 seconds.
  std::this_thread::sleep_for(10500ms);
  auto sent = apiCall(*session, "POST", "/api/send", "{}");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  ASSERT_TRUE(eventually([&] { return historyBodies(user).size() == 2; }, 10s))
      << readFile(user.stateDir() + "/history.jsonl");
  EXPECT_EQ(storedBodies(dir / "reports.db"), historyBodies(user));

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0);
  EXPECT_EQ(server.stop(), 0);
  // The second report resumed the first one's session.
  EXPECT_THAT(server.process().err(),
              HasSubstr("accepted 2, duplicate 0, invalid 0, throttled 0, unavailable 0, "
                        "rejected 0; TLS handshakes 2, resumed 1, failed 0\n"));
}

}  // namespace
}  // namespace tormel::testing
