/*
 * Admits a report only if two tables agree, asked in a fixed order: the client's network first,
 * then the device. A refusal names the limit that was hit and a wait in whole seconds. The caller
 * passes the time in, and both tables see the same now.
 */
#include "limits/flood_limits.h"

#include <algorithm>
#include <array>

namespace tormel::collector {
namespace {

// A different key for each table, from the one given.
hashKey derived(const hashKey& key, std::uint64_t table) {
  return {key[0] ^ table, key[1] + table * 0x9e3779b97f4a7c15ULL};
}

}  // namespace

Status validateFloodConfig(const floodConfig& config) {
  TORMEL_TRY(validateLimitRule(config.perNetwork));
  TORMEL_TRY(validateLimitRule(config.perDevice));
  constexpr std::size_t kMostEntries = std::size_t{1} << 24;
  if (config.networkEntries < 1 || config.networkEntries > kMostEntries ||
      config.deviceEntries < 1 || config.deviceEntries > kMostEntries) {
    return makeError("a limit table holds from 1 to 16777216 entries");
  }
  return {};
}

std::chrono::seconds retryAfterSeconds(std::chrono::steady_clock::duration wait) {
  // Rounding up keeps the wait from ending early: 1.2 s becomes 2, and a wait of 0 becomes 1.
  return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
}

floodLimits::floodLimits(const floodConfig& config, const hashKey& key)
    : networks_(config.perNetwork, config.networkEntries, derived(key, 1)),
      devices_(config.perDevice, config.deviceEntries, derived(key, 2)) {}

admission floodLimits::admit(const ipAddress& client, std::string_view deviceId,
                             clock::time_point now) {
  std::uint64_t network = clientNetworkKey(client);
  std::array<char, sizeof network> networkBytes{};
  // Shifting writes the lowest byte first on any machine, so the key's bytes don't depend on byte
  // order.
  for (std::size_t i = 0; i < networkBytes.size(); ++i) {
    networkBytes[i] = static_cast<char>(network >> (8 * i));
  }
  std::string_view networkKey(networkBytes.data(), networkBytes.size());
  auto byNetwork = networks_.take(networkKey, now);
  if (!byNetwork.admitted) {
    return {floodLimit::network, retryAfterSeconds(byNetwork.wait)};
  }
  auto byDevice = devices_.take(deviceId, now);
  if (!byDevice.admitted) {
    // The network was charged above, so a report refused for its device gives that back and
    // doesn't use up the share of others in the same network.
    networks_.giveBack(networkKey, now);
    return {floodLimit::device, retryAfterSeconds(byDevice.wait)};
  }
  return {};
}

std::size_t floodLimits::memoryBytes() const {
  return networks_.memoryBytes() + devices_.memoryBytes();
}

}  // namespace tormel::collector
