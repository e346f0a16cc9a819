// The agent under load: sustained GET /api/state traffic from wrk while
// settings changes and report requests run beside it, and many connections
// that never finish their header.

#include "fault_support.h"
#include "httpserver/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tormel::testing {
namespace {

using ::testing::HasSubstr;

const char* const kWrk = "/usr/bin/wrk";

// Changes the settings and asks for reports, round after round, until told
// to stop; checks every answer.
class settingsChurn {
 public:
  settingsChurn(const sessionRecord& session, const reportSink& sink)
      : session_(session), sink_(sink), thread_([this] { loop(); }) {}
  ~settingsChurn() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int rounds() const { return rounds_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void expectAnswer(const char* what, const std::optional<std::string>& body, int status,
                    const std::string& expected, const std::string& path) {
    auto answer = apiCall(session_, "POST", path, body);
    if (!answer || answer->status != status || answer->body != expected) {
      failures_.push_back(std::string(what) + ": " +
                          (answer ? std::to_string(answer->status) + " " + answer->body
                                  : std::string("no answer")));
    }
  }

  void loop() {
    const std::string saved = "{\"status\":\"saved\"}\n";
    while (!stop_ && failures_.size() < 10) {
      bool autostart = rounds_ % 2 == 0;
      std::string endpoint = sink_.url(rounds_ % 4 < 2 ? "/status/200" : "/status/204");
      // On, with the autostart switch flipped (systemctl) and a new endpoint:
      // an attempt starts, and a report request adds one only once it ends.
      expectAnswer("switch on", settingsBody(true, autostart, endpoint), 200, saved,
                   "/api/settings");
      expectAnswer("send while on", std::string("{}"), 200, "{\"status\":\"sending\"}\n",
                   "/api/send");
      // Off again, cancelling whatever is in flight: reports are refused.
      expectAnswer("switch off", settingsBody(false, autostart, endpoint), 200, saved,
                   "/api/settings");
      expectAnswer("send while off", std::string("{}"), 400, "Enable contribution first\n",
                   "/api/send");
      ++rounds_;
      std::this_thread::sleep_for(2ms);
    }
  }

  const sessionRecord& session_;
  const reportSink& sink_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::string> failures_;
  std::thread thread_;
};

TEST(LoadConcurrency, StateUnderWrkWithSettingsChangesAndSendsStaysWholeAndSteady) {
  if (!fileExists(kWrk)) {
    GTEST_SKIP() << kWrk << " is missing (scripts/setup.sh --test installs it)";
  }
  agentHome user;
  writeFakeTool(user.bin, "systemctl", "exit 0\n");
  reportSink sink(user.home);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  user.writeSettings(false, false, sink.url("/status/200"));
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();

  settingsChurn churn(*session, sink);
  long warmKB = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_for(5s);
    warmKB = residentKB(agent->pid());
  });
  processOptions wrk;
  wrk.args = {kWrk,
              "-t2",
              "-c16",
              "-d30s",
              "--timeout",
              "5s",
              "-s",
              toolPath("state_check.lua"),
              "-H",
              std::string(kTokenHeader) + ": " + session->token,
              "http://127.0.0.1:" + std::to_string(session->port) + "/api/state"};
  wrk.env = minimalEnv(user.home.path());
  wrk.timeout = 60s;
  processResult result = runProcess(wrk);
  long endKB = residentKB(agent->pid());
  sampler.join();
  churn.stop();

  std::cout << result.out << "RSS after warm-up " << warmKB << " kB, at the end " << endKB
            << " kB; " << churn.rounds() << " rounds of settings changes and sends, "
            << sink.records().size() << " reports reached the sink\n";
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(result.out, counts,
                                std::regex("checked ([0-9]+) malformed ([0-9]+) connect ([0-9]+) "
                                           "read ([0-9]+) write ([0-9]+) status ([0-9]+) "
                                           "timeout ([0-9]+)")))
      << result.out << result.err;
  EXPECT_GT(std::stol(counts[1]), 0);
  for (int i = 2; i <= 7; ++i) {
    EXPECT_EQ(counts[i], "0") << result.out << result.err;
  }
  EXPECT_THAT(churn.failures(), ::testing::IsEmpty());
  EXPECT_GT(churn.rounds(), 0);

  ASSERT_GT(warmKB, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // An instrumented build keeps freed memory in quarantine and shadow
  // pages, so only the plain build's figure says anything.
  // Growth is the fault; memory given back to the system is not.
  EXPECT_LE(endKB, warmKB + warmKB / 10);
#endif

  // Still whole and answering, and it ends in order.
  auto state = fetchSnapshot(*session);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["enabled"], false);
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
  EXPECT_EQ(sink.errors(), "");
}

struct stalledCase {
  const char* name;
  std::size_t count;
  // Sends a header line every half second, never the end of the header:
  // bytes that arrive must not push the header's deadline back.
  bool trickle;
};

TEST(SilentConnectionsConcurrency, StalledConnectionsAreClosedByTheHeaderTimeout) {
  // Below the agent's connection cap, so that each one stays until its own
  // header time-out rather than giving way to a newer one.
  const stalledCase cases[] = {
      {"silent", 120, false},
      {"trickling", 100, true},
  };
  // The agent inherits the limit; it needs a descriptor per connection.
  if (raiseDescriptorLimit() < 300) {
    GTEST_SKIP() << "the descriptor limit is below 300";
  }
  agentHome user;
  user.writeSettings(false, false, "https://reports.example/api/ram/report");
  auto agent = user.start();
  auto session = user.waitSession();
  ASSERT_TRUE(session) << agent->err();
  // Counted after a first state answer: the agent keeps /proc/meminfo open
  // from its first reading on.
  ASSERT_TRUE(fetchSnapshot(*session));
  std::size_t baseline = descriptorsOf(agent->pid());

  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::vector<std::unique_ptr<loopbackConnection>> stalled;
    std::vector<steady::time_point> opened;
    for (std::size_t i = 0; i < item.count; ++i) {
      // Taken before the connect: the agent may accept, and start its
      // header time-out, before this thread runs on after the connect.
      opened.push_back(steady::now());
      stalled.push_back(std::make_unique<loopbackConnection>(session->port));
      ASSERT_TRUE(stalled.back()->connected()) << "connection " << i;
      if (item.trickle) {
        ASSERT_TRUE(stalled.back()->send("GET /api/state HTTP/1.1\r\n"));
      }
    }

    // Until every one has been closed, watch them all and keep asking for
    // the state on fresh connections.
    std::vector<pollfd> watch;
    for (const auto& connection : stalled) {
      watch.push_back({connection->fd(), POLLIN, 0});
    }
    std::size_t open = item.count, answered = 0, withData = 0, resets = 0;
    long earliestMs = -1, latestMs = 0, slowestStateMs = 0;
    auto deadline = steady::now() + 15s;
    auto nextTrickle = steady::now() + 500ms;
    while (open > 0 && steady::now() < deadline) {
      auto asked = steady::now();
      auto state = fetchSnapshot(*session);
      EXPECT_TRUE(state) << "no state with " << open << " stalled connections open";
      answered += state ? 1 : 0;
      slowestStateMs = std::max(slowestStateMs, msSince(asked));

      if (item.trickle && steady::now() >= nextTrickle) {
        nextTrickle += 500ms;
        for (const auto& ready : watch) {
          if (ready.fd >= 0) {
            // A failed send means the agent has closed it: poll tells.
            (void)::send(ready.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
      }
      ASSERT_GE(::poll(watch.data(), watch.size(), 100), 0);
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if (watch[i].fd < 0 || watch[i].revents == 0) {
          continue;
        }
        char byte = 0;
        ssize_t n = ::recv(watch[i].fd, &byte, 1, MSG_DONTWAIT);
        if (n > 0) {
          ++withData;
          continue;
        }
        if (n < 0 && errno != ECONNRESET) {
          continue;
        }
        resets += n < 0 ? 1 : 0;
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - opened[i])
                .count());
        earliestMs = earliestMs < 0 ? ms : std::min(earliestMs, ms);
        latestMs = std::max(latestMs, ms);
        watch[i].fd = -1;
        --open;
      }
    }
    std::cout << item.name << ": " << item.count - open << " closed, " << resets
              << " of them by reset, between " << earliestMs << " and " << latestMs
              << " ms after their connect; " << answered << " state answers meanwhile, the slowest "
              << slowestStateMs << " ms\n";
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(withData, 0u);
    // Closed by the header time-out of 3 s, which runs from the accept, so
    // never before it.
    EXPECT_GE(earliestMs, 2900);
    EXPECT_GT(answered, 0u);
    // Not held behind the stalled connections, which the header time-out
    // ends.
    EXPECT_LT(std::chrono::milliseconds(slowestStateMs), httpserver::serverOptions{}.headerTimeout);

    // Everything the connections held is given back.
    EXPECT_TRUE(eventually([&] { return descriptorsOf(agent->pid()) <= baseline; }, 5s))
        << descriptorsOf(agent->pid()) << " descriptors, " << baseline << " before";
  }
  ASSERT_TRUE(fetchSnapshot(*session));
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->waitExit(5s), 0) << agent->err();
}

}  // namespace
}  // namespace tormel::testing
