/*
 * Counts admitted reports per key in a ring of time slots and refuses a key whose ring already
 * holds its limit. take hashes the key, locks, finds or makes the entry, moves its ring up to the
 * present slot, then counts the report or works out the wait; giveBack takes the same lock and
 * undoes one count. The low bits of the hash choose both the set and the lock, so one lock covers
 * the entries a call touches. The helpers that work on entries do not lock: their caller must.
 */
#include "limits/window_table.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace tormel::collector {
namespace {

// Rounds down where / rounds toward zero, so times just before the clock's epoch get a slot of
// their own: floorDiv(-1, 500) is -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainder of a negative slot is negative in C++: slot -1 in a ring of 21 gives -1, which
// becomes 20.
constexpr std::size_t ringIndex(std::int64_t slot, int ring) {
  std::int64_t r = slot % ring;
  return static_cast<std::size_t>(r < 0 ? r + ring : r);
}

}  // namespace

Status validateLimitRule(const limitRule& rule) {
  if (rule.reports < 1 || rule.reports > 65535) {
    return makeError("a limit allows from 1 to 65535 reports, not " + std::to_string(rule.reports));
  }
  if (rule.window < std::chrono::seconds(1) || rule.window > std::chrono::hours(24)) {
    return makeError("a limit's window lasts from 1 to 86400 seconds, not " +
                     std::to_string(rule.window.count()));
  }
  return {};
}

// entries_ is sized from setMask_, which must stay declared before it. A capacity of 1000 gives
// 125 sets, rounded up to 128: a mask of 127 and 1024 entries.
windowTable::windowTable(limitRule rule, std::size_t capacity, const hashKey& key)
    : rule_(rule),
      hashKey_(key),
      // Rounded up, so that the slots cover at least the whole window.
      slotWidth_((std::chrono::duration_cast<std::chrono::milliseconds>(rule.window) +
                  std::chrono::milliseconds(kSlotsPerWindow - 1)) /
                 kSlotsPerWindow),
      setMask_(std::bit_ceil(std::max<std::size_t>(capacity / kWays, 1)) - 1),
      entries_((setMask_ + 1) * kWays) {}

std::size_t windowTable::memoryBytes() const {
  return sizeof(*this) + entries_.capacity() * sizeof(entry);
}

std::int64_t windowTable::slotOf(clock::time_point now) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return floorDiv(ms.count(), slotWidth_.count());
}

// A slot before the newest changes nothing, so a caller whose now lags behind another's counts
// into the newest slot.
void windowTable::advance(entry& e, std::int64_t slot) {
  if (slot <= e.newestSlot) {
    return;
  }
  if (slot - e.newestSlot >= kRing) {
    e.counts.fill(0);
  } else {
    // The places entered still hold counts from 21 slots earlier; left uncleared, those would
    // count as new.
    for (std::int64_t s = e.newestSlot + 1; s <= slot; ++s) {
      e.counts[ringIndex(s, kRing)] = 0;
    }
  }
  e.newestSlot = slot;
}

std::uint32_t windowTable::held(const entry& e) {
  std::uint32_t sum = 0;
  for (auto count : e.counts) {
    sum += count;
  }
  return sum;
}

windowTable::entry* windowTable::find(std::uint64_t hash) {
  entry* set = &entries_[(hash & setMask_) * kWays];
  for (std::size_t way = 0; way < kWays; ++way) {
    if (set[way].key == hash) {
      return &set[way];
    }
  }
  return nullptr;
}

windowTable::entry& windowTable::entryFor(std::uint64_t hash, std::int64_t slot) {
  if (entry* found = find(hash)) {
    return *found;
  }
  entry* set = &entries_[(hash & setMask_) * kWays];
  entry* victim = nullptr;
  std::tuple<std::uint32_t, std::int64_t> victimRank{};
  for (std::size_t way = 0; way < kWays; ++way) {
    // Brought up to the present first, so that expired reports do not raise the entry's rank.
    advance(set[way], slot);
    // The fewest reports held, then the oldest newest report. An empty
    // entry's newest slot says nothing, but it holds nothing either.
    std::int64_t newestReport = set[way].newestSlot;
    for (int back = 0; back < kRing; ++back) {
      if (set[way].counts[ringIndex(newestReport, kRing)] != 0) {
        break;
      }
      --newestReport;
    }
    std::tuple<std::uint32_t, std::int64_t> rank{held(set[way]), newestReport};
    if (victim == nullptr || rank < victimRank) {
      victim = &set[way];
      victimRank = rank;
    }
  }
  *victim = entry{};
  victim->key = hash;
  victim->newestSlot = slot;
  return *victim;
}

windowTable::clock::duration windowTable::waitFor(const entry& e, std::uint32_t heldNow,
                                                  clock::time_point now) const {
  // Needs heldNow to be at least the limit, or the subtraction wraps. With 120 held of 120
  // allowed, one report must leave.
  std::uint32_t mustLeave = heldNow - rule_.reports + 1;
  std::uint32_t left = 0;
  // Adds up the slots from the oldest on until enough reports have left. With 500 ms slots, a
  // report in slot 0 is freed at 21 * 500 = 10,500 ms.
  for (std::int64_t s = e.newestSlot - kSlotsPerWindow; s <= e.newestSlot; ++s) {
    left += e.counts[ringIndex(s, kRing)];
    if (left >= mustLeave) {
      // Slot s is out of the window once slot s + kRing begins.
      auto freedAt = clock::time_point(slotWidth_ * (s + kRing));
      return std::max<clock::duration>(freedAt - now, clock::duration(1));
    }
  }
  return rule_.window;
}

windowTable::verdict windowTable::take(std::string_view key, clock::time_point now) {
  std::uint64_t hash = sipHash(hashKey_, key);
  std::int64_t slot = slotOf(now);
  std::lock_guard lock(locks_[(hash & setMask_) % kLocks]);
  entry& e = entryFor(hash, slot);
  // entryFor returns an entry it found as it was, so expired slots must go before the sum.
  advance(e, slot);
  std::uint32_t heldNow = held(e);
  if (heldNow >= rule_.reports) {
    return {false, waitFor(e, heldNow, now)};
  }
  // Cannot overflow its 16 bits: the whole ring holds fewer than the limit here, and that is at
  // most 65535.
  ++e.counts[ringIndex(e.newestSlot, kRing)];
  return {true, clock::duration(0)};
}

void windowTable::giveBack(std::string_view key, clock::time_point now) {
  std::uint64_t hash = sipHash(hashKey_, key);
  std::lock_guard lock(locks_[(hash & setMask_) % kLocks]);
  entry* e = find(hash);
  if (e == nullptr) {
    return;
  }
  advance(*e, slotOf(now));
  // Takes one count from the newest slot that has any, so older reports still leave at their own
  // times. With none held, nothing changes.
  for (std::int64_t s = e->newestSlot; s > e->newestSlot - kRing; --s) {
    auto& count = e->counts[ringIndex(s, kRing)];
    if (count != 0) {
      --count;
      return;
    }
  }
}

}  // namespace tormel::collector
