// ram-tormel-collector under load when its world fails: killed, its
// PostgreSQL stopped, its disk full; its flood limits and its memory under
// a flood of ids and networks; and two collectors on one PostgreSQL. Each
// case drives the real executable over loopback and reads the database
// itself: every report answered 204 must be there.

#include <fcntl.h>
#include <libpq-fe.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "collector_harness.h"
#include "report_load.h"
#include "sqlite_rows.h"
#include "store/postgres_test_server.h"

namespace tormel::testing {
namespace {

using ::testing::MatchesRegex;

// Each client of a load stands for a network of its own behind the
// trusted proxy 127.0.0.1, so that the network limit stays out of the way
// of cases about the database.
std::string clientNetwork(std::size_t client, std::uint64_t) {
  return "10." + std::to_string(client / 256) + "." + std::to_string(client % 256) + ".1";
}

// serve's words for a database under such a load: the proxy believed, and
// each network allowed the most a minute, so that only the database's state
// decides an answer.
std::vector<std::string> servingUnderLoad(const std::string& database) {
  return {"--database", database, "--trust-proxy", "127.0.0.1/32", "--network-limit", "65535"};
}

loadOptions loadOn(std::vector<unsigned short> ports, std::size_t clients) {
  loadOptions options;
  options.ports = std::move(ports);
  options.clients = clients;
  options.forwardedFor = clientNetwork;
  return options;
}

// What SQLite itself finds in a file: its reports, and integrity_check's
// verdict.
struct sqliteReading {
  std::set<reportKey> reports;
  std::string integrity;
};

sqliteReading readSqlite(const std::string& file) {
  sqliteReading reading;
  for (const auto& row : sqliteRows(file, "PRAGMA integrity_check")) {
    reading.integrity += row.at(0);
  }
  for (const auto& row : sqliteRows(file, "SELECT device_id, reported_at FROM reports")) {
    reading.reports.emplace(row.at(0), row.at(1));
  }
  return reading;
}

// The reports of a PostgreSQL database, and how many rows hold them.
struct postgresReading {
  std::set<reportKey> reports;
  std::size_t rows = 0;
};

postgresReading readPostgres(const std::string& url) {
  postgresReading reading;
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, "SELECT device_id, reported_at FROM reports");
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQresultErrorMessage(result);
    } else {
      reading.rows = static_cast<std::size_t>(PQntuples(result));
      for (int row = 0; row < PQntuples(result); ++row) {
        reading.reports.emplace(PQgetvalue(result, row, 0), PQgetvalue(result, row, 1));
      }
    }
    PQclear(result);
  }
  PQfinish(conn);
  return reading;
}

// The acknowledged reports that a store lacks.
std::vector<reportKey> missingFrom(const std::set<reportKey>& acknowledged,
                                   const std::set<reportKey>& stored) {
  std::vector<reportKey> missing;
  for (const auto& report : acknowledged) {
    if (!stored.contains(report)) {
      missing.push_back(report);
    }
  }
  return missing;
}

std::map<int, std::size_t> statusCounts(const std::vector<loadAnswer>& answers) {
  std::map<int, std::size_t> counts;
  for (const auto& answer : answers) {
    ++counts[answer.status];
  }
  return counts;
}

// Every 503 and 429 says when to come back, in whole seconds.
void expectRetryAfterOnRefusals(const std::vector<loadAnswer>& answers) {
  for (const auto& answer : answers) {
    if (answer.status == 503 || answer.status == 429) {
      EXPECT_THAT(answer.retryAfter, MatchesRegex("[1-9][0-9]*")) << answer.status;
    }
  }
}

// A figure of /proc/PID/status in KiB (VmHWM, VmRSS), or -1.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

long msBetween(steady::time_point from, steady::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

TEST(CollectorDurability, EveryAcknowledgedReportOutlivesTwentyKills) {
  tempDir dir;
  const std::string file = dir / "reports.db";
  // Seeded, so that a failing run can be run again as it was.
  std::mt19937 random(20291);
  std::uniform_int_distribution<int> loadTime(100, 400);
  std::set<reportKey> acknowledged;
  std::map<int, std::size_t> statuses;
  for (int round = 0; round <= 20; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    runningCollector server(dir, servingUnderLoad(file));
    ASSERT_NE(server.port(), 0) << server.process().err();
    // What the restart found: every report acknowledged before any kill.
    const sqliteReading found = readSqlite(file);
    EXPECT_EQ(found.integrity, "ok");
    ASSERT_THAT(missingFrom(acknowledged, found.reports), ::testing::IsEmpty())
        << "of " << acknowledged.size() << " acknowledged";
    if (round == 20) {
      EXPECT_EQ(server.stop(), 0) << server.process().err();
      break;
    }
    reportLoad load(loadOn({server.port()}, 64));
    ASSERT_TRUE(load.waitFor(204, 1, 30s)) << server.process().err();
    std::this_thread::sleep_for(std::chrono::milliseconds(loadTime(random)));
    ASSERT_TRUE(server.process().signal(SIGKILL));
    EXPECT_EQ(server.process().waitExit(10s), 128 + SIGKILL);
    const auto& answers = load.stop();
    for (const auto& report : reportsAnswered(answers, 204)) {
      acknowledged.insert(report);
    }
    for (const auto& [status, count] : statusCounts(answers)) {
      statuses[status] += count;
    }
  }
  std::cout << "acknowledged " << acknowledged.size() << " reports over 20 kills; answers "
            << ::testing::PrintToString(statuses) << "\n";
  // Only stored reports, and reports the kill cut off.
  for (const auto& [status, count] : statuses) {
    EXPECT_THAT(status, ::testing::AnyOf(0, 204)) << count << " answers";
  }
}

TEST(CollectorDurability, AnswersUnavailableWhilePostgresqlIsStoppedAndResumesAfter) {
  collector::testing::privateServer postgres;
  ASSERT_FALSE(postgres.socket().empty());
  collector::testing::scratchDatabase database(postgres.socket());
  tempDir dir;
  runningCollector server(dir, servingUnderLoad(database.url()));
  ASSERT_NE(server.port(), 0) << server.process().err();

  reportLoad load(loadOn({server.port()}, 64));
  ASSERT_TRUE(load.waitFor(204, 200, 30s)) << server.process().err();
  ASSERT_TRUE(postgres.pause());
  const auto stopped = steady::now();
  const std::uint64_t unavailableBefore = load.count(503);
  ASSERT_TRUE(eventually([&] { return load.count(503) >= unavailableBefore + 100; }, 30s))
      << server.process().err();
  EXPECT_FALSE(server.process().waitExit(0ms).has_value()) << server.process().err();

  ASSERT_TRUE(postgres.resume());
  const auto returned = steady::now();
  std::optional<steady::time_point> resumed;
  // A generous deadline for a loaded machine; the time it took is printed.
  EXPECT_TRUE(eventually(
      [&] {
        resumed = load.firstAfter(204, returned);
        return resumed.has_value();
      },
      60s))
      << server.process().err();
  const auto& answers = load.stop();
  // Now that every client has handed in its answers, the first of them.
  resumed = load.firstAfter(204, returned);
  if (resumed) {
    std::cout << "PostgreSQL away for " << msBetween(stopped, returned)
              << " ms; the first 204 came " << msBetween(returned, *resumed)
              << " ms after it returned\n";
  }
  const auto statuses = statusCounts(answers);
  for (const auto& [status, count] : statuses) {
    EXPECT_THAT(status, ::testing::AnyOf(204, 503)) << count << " answers";
  }
  expectRetryAfterOnRefusals(answers);
  EXPECT_EQ(server.stop(), 0) << server.process().err();

  const auto acknowledged = reportsAnswered(answers, 204);
  EXPECT_THAT(missingFrom(acknowledged, readPostgres(database.url()).reports), ::testing::IsEmpty())
      << "of " << acknowledged.size() << " acknowledged";
}

// A restart of PostgreSQL while no report comes ends the collector's
// connection unseen: the first report after it must not be the one that
// finds out.
TEST(CollectorDurability, TheFirstReportAfterAnIdlePostgresqlRestartIsStored) {
  collector::testing::privateServer postgres;
  ASSERT_FALSE(postgres.socket().empty());
  collector::testing::scratchDatabase database(postgres.socket());
  tempDir dir;
  runningCollector server(dir, servingUnderLoad(database.url()));
  ASSERT_NE(server.port(), 0) << server.process().err();
  const headerList json = {{"Content-Type", "application/json"}};
  const std::string reportedAt = utcText(std::time(nullptr));
  auto post = [&](const std::string& device) {
    return exchange(server.port(),
                    buildRequest("POST", "/api/ram/report", json, reportBody(device, reportedAt)));
  };
  auto before = post("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 204) << before->body;

  ASSERT_TRUE(postgres.pause());
  ASSERT_TRUE(postgres.resume());
  auto after = post("fedcba9876543210fedcba9876543210");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 204) << after->body << server.process().err();
  EXPECT_EQ(server.stop(), 0) << server.process().err();
  EXPECT_EQ(readPostgres(database.url()).rows, 2u);
}

// A mount namespace of this test process's own (and, without root, a user
// namespace to own it), so that a tmpfs mounted here is seen by this
// process and its children only, and goes when they end.
bool enterMountNamespace(std::string& why) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const bool root = ::geteuid() == 0;
  if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (!root) {
    const std::vector<std::pair<std::string, std::string>> maps = {
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
        {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"}};
    for (const auto& [path, text] : maps) {
      std::ofstream out(path);
      out << text;
      out.close();
      if (!out) {
        why = "cannot write " + path;
        return false;
      }
    }
  }
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return false;
  }
  return true;
}

class smallTmpfs {
 public:
  smallTmpfs(std::string where, const std::string& size) : where_(std::move(where)) {
    ::mkdir(where_.c_str(), 0700);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ =
        ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~smallTmpfs() {
    if (mounted_) {
      ::umount2(where_.c_str(), MNT_DETACH);
    }
  }
  smallTmpfs(const smallTmpfs&) = delete;
  smallTmpfs& operator=(const smallTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Writes zeros to the file until the file system takes no more.
bool fillUp(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const std::string chunk(65536, '\0');
  bool full = false;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      full = n < 0 && errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

TEST(CollectorDurability, AFullDiskAnswersUnavailableAndDamagesNothing) {
  // Before any thread of the test starts: a user namespace takes only a
  // process of one thread.
  std::string why;
  ASSERT_TRUE(enterMountNamespace(why)) << why;
  tempDir dir;
  smallTmpfs disk(dir / "disk", "3m");
  ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
  const std::string file = dir / "disk/reports.db";
  std::set<reportKey> acknowledged;
  {
    runningCollector server(dir, servingUnderLoad(file));
    ASSERT_NE(server.port(), 0) << server.process().err();
    reportLoad load(loadOn({server.port()}, 64));
    ASSERT_TRUE(load.waitFor(204, 200, 30s)) << server.process().err();

    ASSERT_TRUE(fillUp(dir / "disk/filler"));
    const std::uint64_t unavailableBefore = load.count(503);
    ASSERT_TRUE(eventually([&] { return load.count(503) >= unavailableBefore + 100; }, 30s))
        << server.process().err();
    EXPECT_FALSE(server.process().waitExit(0ms).has_value()) << server.process().err();

    // Room again: the collector takes reports without a restart.
    ASSERT_EQ(::unlink((dir / "disk/filler").c_str()), 0);
    const auto freed = steady::now();
    EXPECT_TRUE(eventually([&] { return load.firstAfter(204, freed).has_value(); }, 30s))
        << server.process().err();
    const auto& answers = load.stop();
    std::cout << "answers " << ::testing::PrintToString(statusCounts(answers)) << "\n";
    for (const auto& [status, count] : statusCounts(answers)) {
      EXPECT_THAT(status, ::testing::AnyOf(204, 503)) << count << " answers";
    }
    expectRetryAfterOnRefusals(answers);
    acknowledged = reportsAnswered(answers, 204);

    const sqliteReading running = readSqlite(file);
    EXPECT_EQ(running.integrity, "ok");
    EXPECT_THAT(missingFrom(acknowledged, running.reports), ::testing::IsEmpty())
        << "of " << acknowledged.size() << " acknowledged";
    EXPECT_EQ(server.stop(), 0) << server.process().err();
  }
  // And as a restart finds it.
  runningCollector again(dir, {"--database", file});
  ASSERT_NE(again.port(), 0) << again.process().err();
  const sqliteReading restarted = readSqlite(file);
  EXPECT_EQ(restarted.integrity, "ok");
  EXPECT_THAT(missingFrom(acknowledged, restarted.reports), ::testing::IsEmpty());
  EXPECT_EQ(again.stop(), 0) << again.process().err();
}

TEST(CollectorLimits, TenThousandIdsFromOneNetworkMeetItsLimitInBoundedMemory) {
  tempDir dir;
  runningCollector server(dir, {"--database", dir / "reports.db", "--trust-proxy", "127.0.0.1/32"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const pid_t pid = server.process().pid();

  // From 127.0.0.1 itself: one network, each report a device of its own.
  loadOptions oneNetwork;
  oneNetwork.ports = {server.port()};
  oneNetwork.clients = 16;
  oneNetwork.reportsPerClient = 625;
  const auto started = steady::now();
  reportLoad flood(oneNetwork);
  const auto& answers = flood.finish();
  const long took = msSince(started);
  const auto statuses = statusCounts(answers);
  std::cout << "one network: " << ::testing::PrintToString(statuses) << " in " << took
            << " ms; VmHWM " << statusKiB(pid, "VmHWM") << " KiB\n";
  ASSERT_EQ(answers.size(), 10000u);
  const std::size_t admitted = statuses.contains(204) ? statuses.at(204) : 0;
  EXPECT_EQ(admitted + (statuses.contains(429) ? statuses.at(429) : 0), answers.size());
  // 120 a minute: all of them when the flood took less than its minute.
  if (took < 60000) {
    EXPECT_EQ(admitted, 120u);
  } else {
    EXPECT_LE(admitted, 120u * static_cast<std::size_t>(took / 60000 + 1));
  }
  expectRetryAfterOnRefusals(answers);

  // Then every report from a network of its own behind the proxy: each is
  // the first of its network, and stored.
  loadOptions manyNetworks = oneNetwork;
  manyNetworks.forwardedFor = [](std::size_t client, std::uint64_t sequence) {
    const std::uint64_t network = client * 625 + sequence;
    return "10." + std::to_string(network / 256 % 256) + "." + std::to_string(network % 256) + ".7";
  };
  reportLoad spread(manyNetworks);
  const auto& spreadAnswers = spread.finish();
  EXPECT_EQ(statusCounts(spreadAnswers), (std::map<int, std::size_t>{{204, 10000}}));

  const long peak = statusKiB(pid, "VmHWM");
  std::cout << "many networks: VmHWM " << peak << " KiB, VmRSS " << statusKiB(pid, "VmRSS")
            << " KiB\n";
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and quarantine are no figure of the
  // collector's own: the bound holds for the build that ships.
  EXPECT_LT(peak, 100 * 1024);
#endif
  EXPECT_EQ(server.stop(), 0) << server.process().err();
  EXPECT_EQ(readSqlite(dir / "reports.db").reports.size(), 120u + 10000u);
}

TEST(CollectorDurability, TwoCollectorsOnOnePostgresqlStoreEachReportOnce) {
  collector::testing::scratchDatabase database(collector::testing::sharedServerSocket());
  tempDir dir;
  runningCollector first(dir, servingUnderLoad(database.url()));
  ASSERT_NE(first.port(), 0) << first.process().err();
  runningCollector second(dir, servingUnderLoad(database.url()));
  ASSERT_NE(second.port(), 0) << second.process().err();

  loadOptions both = loadOn({first.port(), second.port()}, 16);
  both.reportsPerClient = 100;
  reportLoad load(both);
  const auto& answers = load.finish();
  ASSERT_EQ(answers.size(), 2u * 16 * 100);
  EXPECT_EQ(statusCounts(answers), (std::map<int, std::size_t>{{204, answers.size()}}));
  EXPECT_EQ(first.stop(), 0) << first.process().err();
  EXPECT_EQ(second.stop(), 0) << second.process().err();

  const postgresReading stored = readPostgres(database.url());
  EXPECT_EQ(stored.rows, 16u * 100);
  EXPECT_EQ(stored.reports, reportsAnswered(answers, 204));
  // Between them, each report stored once and met once as the duplicate
  // of the other's.
  std::uint64_t accepted = 0;
  std::uint64_t duplicate = 0;
  static const std::regex counts("accepted ([0-9]+), duplicate ([0-9]+),");
  for (auto* server : {&first, &second}) {
    const std::string log = server->process().err();
    for (std::sregex_iterator line(log.begin(), log.end(), counts), end; line != end; ++line) {
      accepted += std::stoull((*line)[1]);
      duplicate += std::stoull((*line)[2]);
    }
  }
  EXPECT_EQ(accepted, 16u * 100);
  EXPECT_EQ(duplicate, 16u * 100);
}

}  // namespace
}  // namespace tormel::testing
