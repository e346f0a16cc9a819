/*
 * Tests ticketBook through issue and redeem: the form of a ticket, its single use, its lifetime,
 * the cap and racing callers. Where age matters the book reads a handClock passed to its
 * constructor, so a test sets exact ages by moving now between calls and never sleeps. The race
 * test uses the real steady clock and threads instead.
 */
#include "agent/tickets.h"

#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::agent {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct handClock {
  ticketBook::clock::time_point now{};
  // The function holds a pointer to this object, so the book sees later changes to now. The clock
  // must therefore outlive the book and stay where it is.
  std::function<ticketBook::clock::time_point()> reader() {
    return [this] { return now; };
  }
};

bool isLowerHex(const std::string& text) {
  // An empty text passes too, so the length is checked separately.
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ticketBook, ATicketIsSixtyFourHexDigitsAndNewEachTime) {
  ticketBook book;
  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    auto ticket = book.issue();
    ASSERT_TRUE(ticket.ok()) << ticket.error().text;
    EXPECT_EQ(ticket->size(), 64u);
    EXPECT_TRUE(isLowerHex(*ticket)) << *ticket;
    seen.insert(*ticket);
  }
  // The set drops duplicates, so ten entries mean ten different tickets.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(ticketBook, ATicketWorksOnceAndOnlyWithinItsLifetime) {
  // The cases close in on the limit: redeem wants an age below 30 s, so 29.999 s passes and
  // exactly 30 s does not.
  const struct {
    const char* name;
    std::chrono::milliseconds after;
    bool accepted;
  } cases[] = {
      {"at_once", 0ms, true},
      {"just_inside", kTicketLifetime - 1ms, true},
      {"at_the_end", kTicketLifetime, false},
      {"long_after", 10min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handClock time;
    ticketBook book(time.reader());
    auto ticket = book.issue();
    ASSERT_TRUE(ticket.ok());
    time.now += c.after;
    EXPECT_EQ(book.redeem(*ticket), c.accepted);
    // Used up either way.
    EXPECT_FALSE(book.redeem(*ticket));
  }
}

TEST(ticketBook, OnlyAnIssuedTicketIsAccepted) {
  handClock time;
  ticketBook book(time.reader());
  auto ticket = book.issue();
  ASSERT_TRUE(ticket.ok());
  std::string upper = *ticket;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Near misses: nothing, one digit short, one too long, the right length with other digits, and
  // the same digits in the other letter case.
  for (const std::string& wrong :
       {std::string(), ticket->substr(0, 63), *ticket + "0", std::string(64, '0'), upper}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(book.redeem(wrong));
  }
  // Wrong guesses do not use the real one up.
  EXPECT_TRUE(book.redeem(*ticket));
}

TEST(ticketBook, TicketsAreIndependentOfOneAnother) {
  handClock time;
  ticketBook book(time.reader());
  auto first = book.issue();
  time.now += 20s;
  auto second = book.issue();
  ASSERT_TRUE(first.ok() && second.ok());
  time.now += 15s;  // the first is 35 s old, the second 15 s
  EXPECT_TRUE(book.redeem(*second));
  // Redeeming the second ticket also dropped the first as expired (35 s against 30 s), so it is no
  // longer in the book here.
  EXPECT_FALSE(book.redeem(*first));
}

TEST(ticketBook, BeyondTheCapTheOldestGo) {
  handClock time;
  ticketBook book(time.reader());
  std::vector<std::string> issued;
  // The clock stands still, so only the cap removes tickets. 67 are issued for 64 places: 0, 1 and
  // 2 are pushed out, 3 to 66 remain.
  for (std::size_t i = 0; i < kMaxOutstandingTickets + 3; ++i) {
    auto ticket = book.issue();
    ASSERT_TRUE(ticket.ok());
    issued.push_back(*ticket);
  }
  for (std::size_t i = 0; i < issued.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(book.redeem(issued[i]), i >= 3);
  }
}

// Requests are answered side by side: however many race for one ticket,
// one visit gets in.
TEST(ticketBookConcurrency, EachTicketLetsOneRacerIn) {
  ticketBook book;
  constexpr int kRacers = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // Unused tickets pile up over the rounds until the cap pushes old ones out. This one is the
    // newest when the racers start and at most 8 follow it, so the cap of 64 cannot remove it
    // first.
    auto ticket = book.issue();
    ASSERT_TRUE(ticket.ok());
    std::atomic<int> admitted{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        // Others ask for tickets of their own meanwhile.
        (void)book.issue();
        if (book.redeem(*ticket)) {
          ++admitted;
        }
      });
    }
    // All racers must end before admitted is read and before the locals they hold by reference go
    // away.
    for (auto& racer : racers) {
      racer.join();
    }
    EXPECT_EQ(admitted.load(), 1);
  }
}

}  // namespace
}  // namespace tormel::agent
