#include "limits/flood_limits.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "limits/test_address.h"

namespace tormel::collector {
namespace {

using namespace std::chrono_literals;
using clock = floodLimits::clock;

constexpr hashKey kKey = {0x1111222233334444ULL, 0x5555666677778888ULL};
const clock::time_point kStart = clock::time_point(1000h);

// The n-th of many distinct device ids: 32 lower-case hex digits.
std::string deviceId(unsigned long n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032lx", n);
  return text;
}

TEST(FloodLimits, ValidatesItsConfig) {
  EXPECT_TRUE(validateFloodConfig({}).ok());
  floodConfig noReports;
  noReports.perNetwork.reports = 0;
  EXPECT_FALSE(validateFloodConfig(noReports).ok());
  floodConfig noWindow;
  noWindow.perDevice.window = 0s;
  EXPECT_FALSE(validateFloodConfig(noWindow).ok());
  floodConfig noEntries;
  noEntries.deviceEntries = 0;
  EXPECT_FALSE(validateFloodConfig(noEntries).ok());
}

TEST(FloodLimits, RetryAfterIsWholeSecondsRoundedUp) {
  EXPECT_EQ(retryAfterSeconds(0ms), 1s);
  EXPECT_EQ(retryAfterSeconds(1ms), 1s);
  EXPECT_EQ(retryAfterSeconds(1000ms), 1s);
  EXPECT_EQ(retryAfterSeconds(1001ms), 2s);
  EXPECT_EQ(retryAfterSeconds(63s), 63s);
}

// Ten thousand distinct ids from one network: the first 120 pass, every
// other gets 429 from the network's limit with the wait until its window
// frees, and the memory is what it was before the first.
TEST(FloodLimits, ManyIdsFromOneNetworkStopAtTheNetworkLimit) {
  floodLimits limits({}, kKey);
  const std::size_t before = limits.memoryBytes();
  int admitted = 0;
  for (unsigned long i = 0; i < 10'000; ++i) {
    auto verdict = limits.admit(address("198.51.100.7"), deviceId(i), kStart + 1ms * i);
    if (verdict.admitted()) {
      ++admitted;
      continue;
    }
    ASSERT_EQ(verdict.refusedBy, floodLimit::network) << i;
    ASSERT_GE(verdict.retryAfter, 1s) << i;
    ASSERT_LE(verdict.retryAfter, 63s) << i;
  }
  EXPECT_EQ(admitted, 120);
  EXPECT_EQ(limits.memoryBytes(), before);
  // Below 16 MiB with the default tables.
  EXPECT_LT(before, std::size_t{16} << 20);
  // The same /24 from another host, and from a dual-stack socket, is the
  // same network; the next /24 is not.
  EXPECT_FALSE(limits.admit(address("198.51.100.200"), deviceId(20'000), kStart + 10s).admitted());
  EXPECT_FALSE(
      limits.admit(address("::ffff:198.51.100.9"), deviceId(20'001), kStart + 10s).admitted());
  EXPECT_TRUE(limits.admit(address("198.51.101.7"), deviceId(20'002), kStart + 10s).admitted());
}

TEST(FloodLimits, OneIdTooSoonIsTheDeviceLimitAndCostsTheNetworkNothing) {
  floodConfig config;
  config.perNetwork.reports = 3;
  floodLimits limits(config, kKey);
  auto client = address("2001:db8:0:ab00::1");
  ASSERT_TRUE(limits.admit(client, deviceId(1), kStart).admitted());
  for (int i = 0; i < 10; ++i) {
    auto again = limits.admit(client, deviceId(1), kStart + 2s);
    ASSERT_EQ(again.refusedBy, floodLimit::device);
    // The report at 0 s leaves its window at 10.5 s.
    EXPECT_EQ(again.retryAfter, 9s);
  }
  // Another host of the same /56 is the same network, with two reports left.
  auto neighbour = address("2001:db8:0:abff::2");
  EXPECT_TRUE(limits.admit(neighbour, deviceId(2), kStart + 2s).admitted());
  EXPECT_TRUE(limits.admit(neighbour, deviceId(3), kStart + 2s).admitted());
  EXPECT_EQ(limits.admit(neighbour, deviceId(4), kStart + 2s).refusedBy, floodLimit::network);
  // The next /56 is another network.
  EXPECT_TRUE(limits.admit(address("2001:db8:0:ac00::1"), deviceId(5), kStart + 2s).admitted());
  // A device's limit holds whichever network it reports from.
  EXPECT_EQ(limits.admit(address("192.0.2.1"), deviceId(1), kStart + 3s).refusedBy,
            floodLimit::device);
  EXPECT_TRUE(limits.admit(address("192.0.2.1"), deviceId(1), kStart + 10500ms).admitted());
}

// A million distinct networks and as many ids within one window: memory
// does not move, and a network held at its limit stays held.
TEST(FloodLimits, AMillionNetworksAndIdsKeepMemoryAndTheHeavyNetworkBound) {
  floodLimits limits({}, kKey);
  const std::size_t before = limits.memoryBytes();
  auto heavy = address("203.0.113.1");
  for (unsigned long i = 0; i < 120; ++i) {
    ASSERT_TRUE(limits.admit(heavy, deviceId(i), kStart).admitted());
  }
  for (unsigned long i = 0; i < 1'000'000; ++i) {
    // Distinct /56s under 2001:db8::/24's neighbour space.
    std::array<unsigned char, 16> bytes{0x20,
                                        0x01,
                                        0x0d,
                                        static_cast<unsigned char>(i >> 24),
                                        static_cast<unsigned char>(i >> 16),
                                        static_cast<unsigned char>(i >> 8),
                                        static_cast<unsigned char>(i)};
    auto verdict = limits.admit(ipAddress::v6(bytes), deviceId(1'000'000 + i), kStart + 1s);
    ASSERT_TRUE(verdict.admitted()) << i;
  }
  EXPECT_EQ(limits.admit(heavy, deviceId(5'000'000), kStart + 2s).refusedBy, floodLimit::network);
  EXPECT_EQ(limits.memoryBytes(), before);
}

}  // namespace
}  // namespace tormel::collector
