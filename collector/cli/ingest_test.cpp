/*
 * Drives the request handler with a real writer over a store in memory, and checks the statuses,
 * headers, counters and stored rows that come out. The tests build a report's JSON from a device
 * number and a time, send it as a POST and wait for the answer that the completion brings. The
 * store can be told to fail, which carries the writer's error outcomes through to their HTTP
 * answers.
 */
#include "cli/ingest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "report/encode.h"

namespace tormel::collector {
namespace {

constexpr hashKey kKey = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// A store in memory that keeps each (device_id, reported_at) once, or fails
// every transaction in the way it is told.
class memoryStore : public reportStore {
 public:
  enum class mode { working, unavailable, rejecting };

  Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport> reports) override {
    std::lock_guard lock(mu_);
    // Both failing modes return before anything is kept, so a report that failed can be stored
    // later as new.
    if (mode_ == mode::unavailable) {
      return unavailableError("database is locked");
    }
    if (mode_ == mode::rejecting) {
      return rejectedError("CHECK constraint failed");
    }
    std::vector<insertOutcome> outcomes;
    for (const auto& report : reports) {
      // The second of insert's result is true just for a pair not yet in the set, so of two equal
      // reports in one batch the first is stored and the other is a duplicate.
      const bool fresh = stored_.insert({report.deviceId, report.reportedAt}).second;
      outcomes.push_back(fresh ? insertOutcome::stored : insertOutcome::duplicate);
    }
    return outcomes;
  }
  Result<storeDescription> describe() override {
    storeDescription description;
    description.kind = "memory";
    description.schemaVersion = 1;
    return description;
  }
  Status rollUp(std::string_view) override { return unavailableError("not in this fake"); }
  Result<pruneResult> prune(std::string_view) override {
    return unavailableError("not in this fake");
  }
  Result<std::vector<dayAggregates>> readAggregates(std::string_view, std::string_view) override {
    return unavailableError("not in this fake");
  }
  Result<std::uint64_t> devicesSince(std::int64_t) override {
    return unavailableError("not in this fake");
  }

  void setMode(mode next) {
    std::lock_guard lock(mu_);
    mode_ = next;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return stored_.size();
  }

 private:
  std::mutex mu_;
  mode mode_ = mode::working;
  std::set<std::pair<std::string, std::string>> stored_;
};

// Gives 20 characters, 10 of date, 8 of time, the T and the Z, which is the length an admitted
// slot holds.
std::string utcText(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string deviceNumber(unsigned n) {
  std::string id = std::to_string(n);
  // The number 7 becomes 31 zeros and a 7. An unsigned has far fewer than 32 digits, so the
  // padding length cannot go below zero.
  return std::string(32 - id.size(), '0') + id;
}

std::string body(const std::string& device, std::time_t when) {
  ramReport report;
  report.deviceId = device;
  report.totalBytes = 8;
  report.availableBytes = 4;
  report.reportedAt = utcText(when);
  return encodeReport(report);
}

// The pointer leads into reply, so the answer must be kept in a variable while it is used; nullptr
// means no such header.
const std::string* headerOf(const answer& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

class Ingest : public ::testing::Test {
 protected:
  answer send(const std::string& text, std::string peer = "192.0.2.1",
              std::optional<std::string> forwardedFor = std::nullopt) {
    requestInfo request;
    request.peerAddress = std::move(peer);
    request.forwardedFor = std::move(forwardedFor);
    request.target = "/api/ram/report";
    request.method = "POST";
    request.body = text;
    // The promise turns the completion into a plain return value, whichever thread the answer
    // comes from.
    std::promise<answer> given;
    auto future = given.get_future();
    ingest.handle(std::move(request),
                  [&given](answer reply) { given.set_value(std::move(reply)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  // Taken once per test, so that body(device, now) gives the same text twice and the second send
  // is an exact repeat.
  const std::time_t now = std::time(nullptr);
  memoryStore store;
  batchWriter writer{store};
  trustedProxies proxies;
  // Keeps references to writer and proxies, so it is declared after them and destroyed before
  // them.
  reportIngest ingest{writer, proxies, floodConfig{}, kKey};
};

TEST_F(Ingest, ARepeatPastTheDeviceLimitIsAnsweredAsTheDuplicateItIs) {
  const std::string device = deviceNumber(1);
  EXPECT_EQ(send(body(device, now)).status, 204);
  // The agent's answer was lost and it sends the same report again.
  EXPECT_EQ(send(body(device, now)).status, 204);
  // One second earlier makes it a different report, so the device limit's refusal stands.
  const answer next = send(body(device, now - 1));
  EXPECT_EQ(next.status, 429);
  ASSERT_NE(headerOf(next, "Retry-After"), nullptr);
  EXPECT_GE(std::stoi(*headerOf(next, "Retry-After")), 1);
  // A refused report is not the device's last admitted one.
  EXPECT_EQ(send(body(device, now - 1)).status, 429);
  EXPECT_EQ(send(body(device, now)).status, 204);
  EXPECT_EQ(store.size(), 1u);
  // Of the five sends the first is stored, the second and fifth are duplicates, and the third and
  // fourth, with the other time, are throttled.
  EXPECT_EQ(ingest.counts(), (ingestCounts{1, 2, 0, 2, 0, 0}));
}

TEST_F(Ingest, TheWritersFailuresBecomeTheirAnswers) {
  const answer invalid = send("{\"device_id\":1}");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.body.find("device_id"), std::string::npos) << invalid.body;

  store.setMode(memoryStore::mode::unavailable);
  const answer unavailable = send(body(deviceNumber(2), now));
  EXPECT_EQ(unavailable.status, 503);
  ASSERT_NE(headerOf(unavailable, "Retry-After"), nullptr);
  EXPECT_EQ(*headerOf(unavailable, "Retry-After"), "5");

  store.setMode(memoryStore::mode::rejecting);
  const answer rejected = send(body(deviceNumber(3), now));
  EXPECT_EQ(rejected.status, 400);
  EXPECT_NE(rejected.body.find("\"error\""), std::string::npos) << rejected.body;

  // The 503's device may send the same report again at once: the limit
  // admitted it, and it is the device's last admitted report.
  store.setMode(memoryStore::mode::working);
  EXPECT_EQ(send(body(deviceNumber(2), now)).status, 204);
  EXPECT_EQ(store.size(), 1u);
  // One each of accepted, invalid, unavailable and rejected; device 2 is in two of them, first
  // with 503 and then with 204.
  EXPECT_EQ(ingest.counts(), (ingestCounts{1, 0, 1, 0, 1, 1}));
}

TEST_F(Ingest, GetsAreNotServedYet) {
  requestInfo request;
  request.peerAddress = "192.0.2.1";
  request.target = "/api/summary";
  request.method = "GET";
  std::optional<int> status;
  // A request that is not a POST is answered before handle returns, so the status can be read at
  // once without a promise.
  ingest.handle(request, [&status](answer reply) { status = reply.status; });
  EXPECT_EQ(status, 404);
}

// Behind a trusted proxy each client's network has its own share; from an
// untrusted peer the header is the client's to write and is not read.
TEST_F(Ingest, TheNetworkLimitCountsTheClientBehindATrustedProxy) {
  // The handler holds proxies by reference, so a range added after its construction counts.
  ASSERT_TRUE(proxies.add("10.0.0.0/8"));
  // A new device for each send keeps the device limit out of the way, so what refuses the 121st
  // report is the network's share of 120.
  unsigned device = 100;
  for (int n = 0; n < 120; ++n) {
    ASSERT_EQ(send(body(deviceNumber(++device), now), "10.1.1.1", "198.51.100.7").status, 204);
  }
  EXPECT_EQ(send(body(deviceNumber(++device), now), "10.1.1.1", "198.51.100.7").status, 429);
  EXPECT_EQ(send(body(deviceNumber(++device), now), "10.1.1.1", "203.0.113.9").status, 204);

  for (int n = 0; n < 120; ++n) {
    ASSERT_EQ(send(body(deviceNumber(++device), now), "192.0.2.1", "203.0.113.1").status, 204);
  }
  EXPECT_EQ(send(body(deviceNumber(++device), now), "192.0.2.1", "203.0.113.2").status, 429);
}

}  // namespace
}  // namespace tormel::collector
