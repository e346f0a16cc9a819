#pragma once

// The tests' PostgreSQL: the server that the CTest fixture
// (postgres_fixture.sh, test collector_store_postgres_start) started for
// this build tree, with a database of its own for each test, and servers of
// a test's own for the cases that stop one under a store.

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace tormel::collector::testing {

inline std::string requiredVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name
                  << " is not set: run this test through ctest, whose fixture "
                     "collector_store_postgres_start starts the PostgreSQL server";
    return {};
  }
  return value;
}

// The socket directory of the server a record names.
inline std::string socketOf(const std::string& record) {
  std::ifstream in(record);
  std::string dir;
  std::getline(in, dir);
  EXPECT_FALSE(dir.empty()) << "no PostgreSQL server recorded in " << record;
  return dir + "/socket";
}

inline std::string urlOf(const std::string& socketDir, const std::string& database) {
  return "postgresql:///" + database + "?host=" + socketDir + "&user=tormel";
}

// Runs one command on the server's postgres database; its error, or "".
inline std::string administer(const std::string& socketDir, const std::string& sql) {
  PGconn* conn = PQconnectdb(urlOf(socketDir, "postgres").c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(result);
    }
    PQclear(result);
  }
  PQfinish(conn);
  return error;
}

// A database of its own on a server, dropped at the end.
class scratchDatabase {
 public:
  explicit scratchDatabase(std::string socketDir) : socketDir_(std::move(socketDir)) {
    static std::atomic<int> next{0};
    name_ = "test_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    const std::string error = administer(socketDir_, "CREATE DATABASE " + name_);
    EXPECT_EQ(error, "") << "CREATE DATABASE " << name_;
  }
  ~scratchDatabase() {
    (void)administer(socketDir_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  scratchDatabase(const scratchDatabase&) = delete;
  scratchDatabase& operator=(const scratchDatabase&) = delete;

  std::string url() const { return urlOf(socketDir_, name_); }
  // How postgres_fdw and psql name it: libpq's key=value words.
  std::string conninfo() const {
    return "host=" + socketDir_ + " dbname=" + name_ + " user=tormel";
  }

 private:
  std::string socketDir_;
  std::string name_;
};

// The fixture's server, shared by the tests of this build tree.
inline std::string sharedServerSocket() {
  static const std::string socket = socketOf(requiredVariable("TORMEL_PG_RECORD"));
  return socket;
}

// The sharded fixture's servers (sharded_fixture.sh, test
// collector_store_postgres_shards_start): the coordinator's socket first,
// then the two shards'.
inline const std::vector<std::string>& shardedServerSockets() {
  static const std::vector<std::string> sockets = [] {
    const std::string record = requiredVariable("TORMEL_PG_SHARDS_RECORD");
    return std::vector<std::string>{socketOf(record + ".coordinator"), socketOf(record + ".shard1"),
                                    socketOf(record + ".shard2")};
  }();
  return sockets;
}

// A database of its own on each of the servers (by default the sharded
// fixture's): the coordinator's first, then the shards'.
class shardedDatabases {
 public:
  explicit shardedDatabases(const std::vector<std::string>& sockets = shardedServerSockets()) {
    for (const auto& socket : sockets) {
      databases_.push_back(std::make_unique<scratchDatabase>(socket));
    }
  }

  const scratchDatabase& coordinator() const { return *databases_.front(); }
  std::vector<const scratchDatabase*> shards() const {
    std::vector<const scratchDatabase*> list;
    for (std::size_t i = 1; i < databases_.size(); ++i) {
      list.push_back(databases_[i].get());
    }
    return list;
  }
  std::vector<const scratchDatabase*> all() const {
    std::vector<const scratchDatabase*> list{&coordinator()};
    const auto rest = shards();
    list.insert(list.end(), rest.begin(), rest.end());
    return list;
  }

  // Runs the operator's collector/sharding/setup-coordinator.sh over them,
  // with the words given after the coordinator and the shards.
  tormel::testing::processResult layOut(const std::vector<std::string>& extra = {}) const {
    tormel::testing::processOptions options;
    options.args = {"/bin/bash", requiredVariable("TORMEL_SHARDING_SETUP"), "--coordinator",
                    coordinator().conninfo()};
    for (const auto* shard : shards()) {
      options.args.insert(options.args.end(), {"--shard", shard->conninfo()});
    }
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.timeout = std::chrono::seconds(60);
    return tormel::testing::runProcess(options);
  }

 private:
  std::vector<std::unique_ptr<scratchDatabase>> databases_;
};

// A server of one test's own, that it may stop and start again; recorded
// beside the fixture's, whose stop ends it should the test die first.
class privateServer {
 public:
  privateServer() {
    const std::string shared = requiredVariable("TORMEL_PG_RECORD");
    std::filesystem::create_directories(shared + ".d");
    record_ = shared + ".d/private-" + std::to_string(::getpid());
    EXPECT_TRUE(run("start")) << "the private PostgreSQL server did not start";
    socket_ = socketOf(record_);
  }
  ~privateServer() { (void)run("stop"); }
  privateServer(const privateServer&) = delete;
  privateServer& operator=(const privateServer&) = delete;

  const std::string& socket() const { return socket_; }
  bool pause() { return run("pause"); }
  bool resume() { return run("resume"); }

 private:
  bool run(const std::string& action) {
    tormel::testing::processOptions options;
    options.args = {"/bin/bash", requiredVariable("TORMEL_PG_FIXTURE"), action, record_};
    options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.timeout = std::chrono::seconds(120);
    const auto result = tormel::testing::runProcess(options);
    EXPECT_EQ(result.exitStatus, 0) << action << ": " << result.err;
    return result.exitStatus == 0;
  }

  std::string record_;
  std::string socket_;
};

}  // namespace tormel::collector::testing
