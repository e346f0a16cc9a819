#pragma once

// What the collector does with one request that reaches it: a report is
// placed with its client, decoded, held to the flood limits and handed to
// the writer, and its answer is the writer's; a GET, which serve hands to
// the read side, is 404 here. Runs on the server's I/O threads and never blocks.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "limits/client_address.h"
#include "limits/flood_limits.h"
#include "limits/keyed_hash.h"
#include "server/server.h"
#include "writer/batch_writer.h"

namespace tormel::collector {

// Reports by their answer since the start.
struct ingestCounts {
  std::uint64_t accepted = 0;     // 204, stored
  std::uint64_t duplicate = 0;    // 204, stored before
  std::uint64_t invalid = 0;      // 400
  std::uint64_t throttled = 0;    // 429
  std::uint64_t unavailable = 0;  // 503
  std::uint64_t rejected = 0;     // 400, refused by the database

  bool operator==(const ingestCounts&) const = default;
};

// "accepted 3, duplicate 0, invalid 1, throttled 0, unavailable 0, rejected 0".
std::string countsText(const ingestCounts& counts);
ingestCounts countsSince(const ingestCounts& now, const ingestCounts& before);

class reportIngest {
 public:
  // The writer and the proxies must outlive it.
  reportIngest(batchWriter& writer, const trustedProxies& proxies, const floodConfig& limits,
               const hashKey& key);

  void handle(requestInfo request, completion done);

  ingestCounts counts() const;

 private:
  // Whether the device's limit may let this report through after all: an
  // exact repeat of the last report the limit admitted for its device,
  // which the writer answers as the duplicate it is (the agent sends the
  // same report again when an answer was lost). Under mu_.
  bool isLastAdmitted(std::string_view deviceId, std::string_view reportedAt) const;
  void rememberAdmitted(std::string_view deviceId, std::string_view reportedAt);
  std::size_t slotOf(std::string_view deviceId) const;

  batchWriter& writer_;
  const trustedProxies& proxies_;
  const hashKey key_;

  mutable std::mutex mu_;
  floodLimits limits_;
  // The last admitted (device_id, reported_at) of the devices, one slot per
  // keyed hash of the id: bounded whatever ids arrive; a device whose slot
  // another has taken since is answered 429 for its repeat, as it would be
  // without this memory. 32 + 20 bytes a slot.
  struct admittedReport {
    std::array<char, 32> deviceId{};
    std::array<char, 20> reportedAt{};
  };
  std::vector<admittedReport> admitted_;

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> duplicate_{0};
  std::atomic<std::uint64_t> invalid_{0};
  std::atomic<std::uint64_t> throttled_{0};
  std::atomic<std::uint64_t> unavailable_{0};
  std::atomic<std::uint64_t> rejected_{0};
};

}  // namespace tormel::collector
