#include "limits/window_table.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::collector {
namespace {

using namespace std::chrono_literals;
using clock = windowTable::clock;

constexpr hashKey kKey = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
// A start on a slot's edge for both windows below (3 s and 500 ms slots).
const clock::time_point kStart = clock::time_point(1000h);

constexpr limitRule kPerMinute{120, 60s};
constexpr limitRule kOnePerTenSeconds{1, 10s};

TEST(WindowTable, ValidatesItsRule) {
  EXPECT_TRUE(validateLimitRule({1, 1s}).ok());
  EXPECT_TRUE(validateLimitRule({65535, 24h}).ok());
  EXPECT_FALSE(validateLimitRule({0, 60s}).ok());
  EXPECT_FALSE(validateLimitRule({65536, 60s}).ok());
  EXPECT_FALSE(validateLimitRule({1, 0s}).ok());
  EXPECT_FALSE(validateLimitRule({1, 24h + 1s}).ok());
}

TEST(WindowTable, AdmitsTheLimitAtOnceThenWaitsForTheWindow) {
  windowTable table(kPerMinute, 1024, kKey);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(table.take("net", kStart).admitted) << i;
  }
  auto refused = table.take("net", kStart);
  EXPECT_FALSE(refused.admitted);
  // Remembered for the window and the slot it fell in: 60 s + 3 s.
  EXPECT_EQ(refused.wait, 63s);
  auto late = table.take("net", kStart + 62999ms);
  EXPECT_FALSE(late.admitted);
  EXPECT_EQ(late.wait, 1ms);
  // Another key is untouched.
  EXPECT_TRUE(table.take("other", kStart).admitted);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(table.take("net", kStart + 63s).admitted) << i;
  }
  EXPECT_FALSE(table.take("net", kStart + 63s).admitted);
}

// Reports spread over the minute free as they leave, not all at once at a
// window's end: no two minutes' worth within one minute.
TEST(WindowTable, SlidesRatherThanResets) {
  windowTable table(kPerMinute, 1024, kKey);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(table.take("net", kStart + i * 500ms).admitted) << i;
  }
  auto refused = table.take("net", kStart + 60s);
  EXPECT_FALSE(refused.admitted);
  // The first slot (6 reports from 0 s to 2.5 s) leaves at 63 s.
  EXPECT_EQ(refused.wait, 3s);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(table.take("net", kStart + 63s).admitted) << i;
  }
  EXPECT_FALSE(table.take("net", kStart + 63s).admitted);
}

// Whatever the moment of a report in its slot, the next one of its key is
// admitted no sooner than the window after it, and at most a slot later.
TEST(WindowTable, NeverTwiceWithinTheWindow) {
  const clock::duration offsets[] = {0ms, 1ms, 250ms, 499ms, 500ms, 7777ms};
  for (auto offset : offsets) {
    windowTable table(kOnePerTenSeconds, 64, kKey);
    auto first = kStart + offset;
    ASSERT_TRUE(table.take("device", first).admitted);
    auto refused = table.take("device", first + 9999ms);
    ASSERT_FALSE(refused.admitted) << offset.count();
    auto admittedAt = first + 9999ms + refused.wait;
    EXPECT_GE(admittedAt - first, 10s) << offset.count();
    EXPECT_LE(admittedAt - first, 10500ms) << offset.count();
    EXPECT_FALSE(table.take("device", admittedAt - 1ms).admitted) << offset.count();
    EXPECT_TRUE(table.take("device", admittedAt).admitted) << offset.count();
  }
}

TEST(WindowTable, GivesBackWhatItAdmitted) {
  windowTable table(kOnePerTenSeconds, 64, kKey);
  ASSERT_TRUE(table.take("device", kStart).admitted);
  table.giveBack("device", kStart + 1s);
  EXPECT_TRUE(table.take("device", kStart + 1s).admitted);
  EXPECT_FALSE(table.take("device", kStart + 2s).admitted);
  // Nothing to give back for a key never seen, and never below nothing.
  table.giveBack("unknown", kStart);
  table.giveBack("device", kStart + 20s);
  table.giveBack("device", kStart + 20s);
  EXPECT_TRUE(table.take("device", kStart + 20s).admitted);
  EXPECT_FALSE(table.take("device", kStart + 20s).admitted);
}

TEST(WindowTable, LongSilenceForgetsEverything) {
  windowTable table(kPerMinute, 64, kKey);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(table.take("net", kStart).admitted);
  }
  EXPECT_TRUE(table.take("net", kStart + 24h).admitted);
}

TEST(WindowTable, CapacityIsRoundedToWholeSets) {
  EXPECT_EQ(windowTable(kPerMinute, 0, kKey).capacity(), windowTable::kWays);
  EXPECT_EQ(windowTable(kPerMinute, 1000, kKey).capacity(), 1024u);
  EXPECT_EQ(windowTable(kPerMinute, 65536, kKey).capacity(), 65536u);
}

// A million new keys in one window, far past the table's size: the memory
// stays what it was, and the key held at its limit keeps its limit, as the
// newcomers push out their own kind.
TEST(WindowTable, AFloodOfNewKeysNeitherGrowsItNorFreesAKeyAtItsLimit) {
  windowTable table(kPerMinute, 4096, kKey);
  const std::size_t before = table.memoryBytes();
  EXPECT_LT(before, 4096 * 64 + 8192u);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(table.take("heavy", kStart).admitted);
  }
  std::size_t admittedNewcomers = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    std::string key = "flood-" + std::to_string(i);
    admittedNewcomers += table.take(key, kStart + 1s).admitted ? 1 : 0;
    if (i % 100'000 == 0) {
      ASSERT_FALSE(table.take("heavy", kStart + 2s).admitted) << i;
    }
  }
  EXPECT_EQ(admittedNewcomers, 1'000'000u);
  EXPECT_FALSE(table.take("heavy", kStart + 2s).admitted);
  EXPECT_EQ(table.memoryBytes(), before);
}

TEST(WindowTable, AdmitsExactlyTheLimitAcrossThreads) {
  windowTable table(kPerMinute, 1024, kKey);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (table.take("net", kStart).admitted) {
          ++admitted;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(admitted.load(), 120);
}

}  // namespace
}  // namespace tormel::collector
