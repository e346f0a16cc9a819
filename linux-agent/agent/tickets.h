#pragma once

// One-time tickets for opening the settings page: `open` hands the browser
// a ticket instead of the token, since the opener's and the browser's
// argument lists can be read by every local user. A ticket is worth one
// visit within its lifetime and is then gone.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::agent {

inline constexpr std::chrono::seconds kTicketLifetime{30};
// Tickets not yet used; beyond it the oldest goes, so that asking for
// tickets cannot pin memory.
inline constexpr std::size_t kMaxOutstandingTickets = 64;

class ticketBook {
 public:
  using clock = std::chrono::steady_clock;

  // now is the clock the lifetime is measured on; a seam for tests.
  explicit ticketBook(std::function<clock::time_point()> now = clock::now);
  ticketBook(const ticketBook&) = delete;
  ticketBook& operator=(const ticketBook&) = delete;

  // A new ticket of 64 lower-case hex digits, or the random source's error.
  Result<std::string> issue();

  // True when candidate is an outstanding ticket within its lifetime. A
  // ticket that matches is used up, valid or not; candidates are compared
  // in constant time.
  bool redeem(std::string_view candidate);

 private:
  struct entry {
    std::string ticket;
    clock::time_point issued;
  };

  void dropExpired(clock::time_point now);

  std::function<clock::time_point()> now_;
  std::mutex mu_;  // guards outstanding_; held only for these few steps
  std::deque<entry> outstanding_;
};

}  // namespace tormel::agent
