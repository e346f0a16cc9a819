#pragma once

// A sliding window of at most `reports` per `window` for each key, in a
// table of fixed size, whatever the number of distinct keys.
//
// Each entry counts its key's admitted reports in 20 slots of a twentieth
// of the window (and the slot under way), so a report is remembered for at
// least the window and at most a twentieth longer: never more than
// `reports` in any stretch of `window`.
//
// The table is set-associative: a key's keyed hash picks a set of 8 entries.
// A key met for the first time takes the entry of its set that holds the
// fewest reports still in their window, the emptiest first and then the
// one whose reports leave soonest, so that a flood of new keys evicts its
// own kind (one report each) long before the entry of a key at its limit.
// Such an entry goes only when all 8 entries of its set hold as many
// reports, and as the client cannot know the hash key it cannot aim at one
// set: to lift one key's limit by chance it has to fill the whole table at
// that limit within one window. Refused reports count for nothing: a client
// that keeps knocking is admitted as its window frees, and no faster.
//
// Thread-safe: the sets are guarded by a fixed number of locks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "limits/keyed_hash.h"

namespace tormel::collector {

struct limitRule {
  std::uint32_t reports = 0;
  std::chrono::seconds window{0};
};

// From 1 to 65,535 reports, a window from 1 second to 1 day.
Status validateLimitRule(const limitRule& rule);

class windowTable {
 public:
  using clock = std::chrono::steady_clock;

  struct verdict {
    bool admitted = false;
    // When refused: how long until the window frees one report.
    clock::duration wait{0};
  };

  // capacity is rounded up to a power of two of at least one set; rule must
  // pass validateLimitRule.
  windowTable(limitRule rule, std::size_t capacity, const hashKey& key);
  windowTable(const windowTable&) = delete;
  windowTable& operator=(const windowTable&) = delete;

  // Admits one report of key at now and counts it, or refuses it.
  verdict take(std::string_view key, clock::time_point now);

  // Forgets one report that take admitted for key, as when a check after it
  // refused the report. Nothing when the key's entry went meanwhile.
  void giveBack(std::string_view key, clock::time_point now);

  std::size_t capacity() const { return entries_.size(); }
  // Everything the table holds, fixed at construction.
  std::size_t memoryBytes() const;

  static constexpr int kSlotsPerWindow = 20;
  static constexpr std::size_t kWays = 8;

 private:
  static constexpr int kRing = kSlotsPerWindow + 1;
  static constexpr std::size_t kLocks = 64;

  struct alignas(64) entry {
    std::uint64_t key = 0;
    std::int64_t newestSlot = 0;
    std::array<std::uint16_t, kRing> counts{};
  };

  std::int64_t slotOf(clock::time_point now) const;
  static void advance(entry& e, std::int64_t slot);
  static std::uint32_t held(const entry& e);
  entry& entryFor(std::uint64_t hash, std::int64_t slot);
  entry* find(std::uint64_t hash);
  clock::duration waitFor(const entry& e, std::uint32_t held, clock::time_point now) const;

  limitRule rule_;
  hashKey hashKey_;
  std::chrono::milliseconds slotWidth_;
  std::size_t setMask_;
  std::vector<entry> entries_;
  std::array<std::mutex, kLocks> locks_;
};

}  // namespace tormel::collector
