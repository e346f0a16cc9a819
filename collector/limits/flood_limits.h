#pragma once

// The two limits on reports against floods, checked together: per client
// network (its IPv4 /24 or IPv6 /56) and per device id. Past either, the
// report gets 429 with Retry-After set to retryAfter.
//
// A report counts against its network only when its device's limit admits
// it too, so that one device knocking again and again cannot use up the
// share of the other devices behind the same address.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "limits/address.h"
#include "limits/keyed_hash.h"
#include "limits/window_table.h"

namespace tormel::collector {

struct floodConfig {
  limitRule perNetwork{120, std::chrono::minutes(1)};
  limitRule perDevice{1, std::chrono::seconds(10)};
  // Entries of each table (64 bytes each): about 4 MiB for the networks and
  // 8 MiB for the devices, room for every device of a fleet of millions
  // reporting every 5 minutes, and for 65,536 networks in one minute.
  std::size_t networkEntries = 65536;
  std::size_t deviceEntries = 131072;
};

Status validateFloodConfig(const floodConfig& config);

enum class floodLimit { none, network, device };

struct admission {
  floodLimit refusedBy = floodLimit::none;
  // Whole seconds, at least 1, when refused.
  std::chrono::seconds retryAfter{0};

  bool admitted() const { return refusedBy == floodLimit::none; }
};

// A wait as Retry-After gives it: whole seconds, rounded up, at least 1.
std::chrono::seconds retryAfterSeconds(std::chrono::steady_clock::duration wait);

class floodLimits {
 public:
  using clock = std::chrono::steady_clock;

  // config must pass validateFloodConfig; key places the keys in the
  // tables (randomHashKey in the server, a fixed one in tests).
  floodLimits(const floodConfig& config, const hashKey& key);

  // Counts the report when both limits admit it.
  admission admit(const ipAddress& client, std::string_view deviceId, clock::time_point now);

  // Everything both tables hold, fixed at construction.
  std::size_t memoryBytes() const;

 private:
  windowTable networks_;
  windowTable devices_;
};

}  // namespace tormel::collector
