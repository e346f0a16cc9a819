#include "agent/tickets.h"

#include <utility>

#include "base/text.h"
#include "localstate/random_hex.h"

namespace tormel::agent {

ticketBook::ticketBook(std::function<clock::time_point()> now) : now_(std::move(now)) {}

void ticketBook::dropExpired(clock::time_point now) {
  // Issued in order, so the expired ones are at the front.
  while (!outstanding_.empty() && now - outstanding_.front().issued >= kTicketLifetime) {
    outstanding_.pop_front();
  }
}

Result<std::string> ticketBook::issue() {
  TORMEL_TRY_ASSIGN(std::string made, localstate::randomHex(32));
  std::lock_guard lock(mu_);
  const clock::time_point now = now_();
  dropExpired(now);
  if (outstanding_.size() >= kMaxOutstandingTickets) {
    outstanding_.pop_front();
  }
  outstanding_.push_back({made, now});
  return made;
}

bool ticketBook::redeem(std::string_view candidate) {
  std::lock_guard lock(mu_);
  const clock::time_point now = now_();
  auto match = outstanding_.end();
  // Every outstanding ticket is compared, so the time tells nothing of
  // which one, if any, came close.
  for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
    if (text::constantTimeEquals(candidate, it->ticket)) {
      match = it;
    }
  }
  if (match == outstanding_.end()) {
    return false;
  }
  const bool fresh = now - match->issued < kTicketLifetime;
  outstanding_.erase(match);
  dropExpired(now);
  return fresh;
}

}  // namespace tormel::agent
