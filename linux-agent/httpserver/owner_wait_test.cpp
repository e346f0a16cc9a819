#include "httpserver/owner_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::httpserver {
namespace {

using namespace std::chrono_literals;
using sockettable::socketOwner;
using sockettable::tcpEnds;

constexpr uid_t kOwnUid = 1000;
constexpr uid_t kOtherUid = 64123;

// The peer socket of a connection to the server on 127.0.0.1:8080 (1F90),
// from 127.0.0.1:port.
tcpEnds peer(unsigned short port) {
  tcpEnds ends;
  ends.local.family = ends.remote.family = AF_INET;
  ends.local.address[0] = ends.remote.address[0] = htonl(INADDR_LOOPBACK);
  ends.local.port = port;
  ends.remote.port = 8080;
  return ends;
}

std::string row(unsigned short port, uid_t uid, int inode) {
  char text[200];
  std::snprintf(text, sizeof text,
                "   0: 0100007F:%04X 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 "
                " %u        0 %d 1 0000000000000000 100 0 0 10 0\n",
                port, uid, inode);
  return text;
}

constexpr const char* kColumns =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

uniqueFd anyFd() {
  return uniqueFd(::eventfd(0, EFD_CLOEXEC));
}

// A real loopback connection: the end the server accepted, held by the
// wait, and the peer's, which the test ends as a client would.
struct loopbackPair {
  uniqueFd accepted;
  uniqueFd peer;
};

loopbackPair connectedPair() {
  uniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  loopbackPair pair;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return pair;
  }
  pair.peer = uniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(pair.peer.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return pair;
  }
  pair.accepted = uniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// Ends the peer with a reset, as a flood does to leave no time-wait rows.
void resetPeer(loopbackPair& pair) {
  const linger abort{1, 0};
  (void)::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  pair.peer = uniqueFd();
}

// A stand-in for the kernel's tables: each reading hands over the rows
// set for it in two pieces, and a reading can be held at its middle until
// the test lets it go on.
class fakeTables {
 public:
  Status read(sockettable::textOwners& owners, const std::function<void()>& betweenPieces) {
    std::unique_lock lock(mu_);
    ++readings_;
    const std::string first = kColumns + firstPiece_;
    const std::string second = secondPiece_;
    const bool fail = fail_;
    changed_.notify_all();
    lock.unlock();
    if (fail) {
      return makeError("socket table: open /proc/net/tcp: Permission denied");
    }
    owners.startTable(AF_INET);
    owners.take(first);
    betweenPieces();
    lock.lock();
    changed_.wait(lock, [&] { return !holding_; });
    lock.unlock();
    betweenPieces();
    owners.take(second);
    owners.finishTable();
    return {};
  }

  void set(std::string firstPiece, std::string secondPiece, bool fail = false) {
    std::lock_guard lock(mu_);
    firstPiece_ = std::move(firstPiece);
    secondPiece_ = std::move(secondPiece);
    fail_ = fail;
  }
  void hold(bool holding) {
    std::lock_guard lock(mu_);
    holding_ = holding;
    changed_.notify_all();
  }
  bool waitForReadings(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return readings_ >= count; });
  }
  int readings() {
    std::lock_guard lock(mu_);
    return readings_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string firstPiece_;
  std::string secondPiece_;
  bool fail_ = false;
  bool holding_ = false;
  int readings_ = 0;
};

// Collects the verdicts the reading thread delivers.
class verdicts {
 public:
  ownerWait::deliverFunction sink() {
    return [this](std::vector<ownerWait::verdict> batch) {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(batch));
      arrived_.notify_all();
    };
  }
  std::vector<std::vector<ownerWait::verdict>> waitFor(std::size_t batches) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, 10s, [&] { return batches_.size() >= batches; });
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::vector<ownerWait::verdict>> batches_;
};

ownerWait::readFunction readingOf(fakeTables& tables) {
  return [&tables](sockettable::textOwners& owners, const std::function<void()>& between) {
    return tables.read(owners, between);
  };
}

// Connections queued while a reading is under way wait for the next one,
// or join it when their rows come after the point they were added at: one
// reading judges them all, own, other and unheld sockets alike, and a
// connection not found by the reading that joined late waits for the next.
TEST(ownerWaitConcurrency, OneReadingJudgesEveryConnectionWaiting) {
  fakeTables tables;
  verdicts got;
  tables.set(row(40001, kOwnUid, 11) + row(40002, kOtherUid, 12),
             row(40003, kOwnUid, 0) + row(40004, kOwnUid, 14));
  tables.hold(true);
  ownerWait wait(16, got.sink(), readingOf(tables));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait.add(anyFd(), peer(40001), now));
  ASSERT_TRUE(tables.waitForReadings(1));
  // While the first reading is held at its middle.
  EXPECT_FALSE(wait.add(anyFd(), peer(40002), now));
  EXPECT_FALSE(wait.add(anyFd(), peer(40003), now));
  EXPECT_FALSE(wait.add(anyFd(), peer(40004), now));
  EXPECT_EQ(wait.size(), 4u);
  tables.hold(false);
  auto batches = got.waitFor(2);
  ASSERT_EQ(batches.size(), 2u);
  // The first reading: the connection it began with, and the two whose
  // rows came after they joined; 40002's row had passed.
  ASSERT_EQ(batches[0].size(), 3u);
  EXPECT_EQ(batches[0][0].id, 1u);
  ASSERT_TRUE(batches[0][0].owner.ok());
  EXPECT_TRUE(ownedBy(*batches[0][0].owner, kOwnUid));
  EXPECT_EQ(batches[0][1].id, 3u);
  ASSERT_TRUE(batches[0][1].owner.ok());
  EXPECT_FALSE(ownedBy(*batches[0][1].owner, kOwnUid)) << "inode 0: no process holds it";
  EXPECT_EQ(batches[0][2].id, 4u);
  EXPECT_TRUE(ownedBy(*batches[0][2].owner, kOwnUid));
  // The second reading judges 40002 from its start.
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].id, 2u);
  ASSERT_TRUE(batches[1][0].owner.ok());
  ASSERT_TRUE(batches[1][0].owner->has_value());
  EXPECT_EQ((*batches[1][0].owner)->uid, kOtherUid);
  EXPECT_FALSE(ownedBy(*batches[1][0].owner, kOwnUid));
  for (std::uint64_t id : {1u, 2u, 3u, 4u}) {
    EXPECT_TRUE(wait.take(id)) << id;
  }
  EXPECT_FALSE(wait.take(1));
  EXPECT_EQ(wait.size(), 0u);
}

// At the bound the oldest connection gives way, whether or not a reading
// has taken it: a flood that keeps the queue full cannot keep out the
// connection that came last.
TEST(ownerWaitConcurrency, AtTheBoundTheOldestGivesWay) {
  fakeTables tables;
  verdicts got;
  tables.set(row(40001, kOwnUid, 11), row(40006, kOwnUid, 16));
  tables.hold(true);
  ownerWait wait(3, got.sink(), readingOf(tables));
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> fds;
  auto add = [&](unsigned short port) {
    uniqueFd fd = anyFd();
    fds.push_back(fd.get());
    return wait.add(std::move(fd), peer(port), now);
  };
  EXPECT_FALSE(add(40001));
  ASSERT_TRUE(tables.waitForReadings(1));
  EXPECT_FALSE(add(40002));
  EXPECT_FALSE(add(40003));
  for (std::size_t i = 0; i < 3; ++i) {
    auto gone = add(static_cast<unsigned short>(40004 + i));
    ASSERT_TRUE(gone) << i;
    EXPECT_EQ(gone->fd.get(), fds[i]) << "the oldest gives way";
    EXPECT_EQ(wait.size(), 3u);
  }
  tables.hold(false);
  auto batches = got.waitFor(2);
  // The first reading's own connection gave way; its verdict finds nobody.
  EXPECT_FALSE(wait.take(batches[0][0].id));
  std::vector<std::uint64_t> judged;
  for (const auto& batch : batches) {
    for (const auto& each : batch) {
      if (wait.take(each.id)) {
        judged.push_back(each.id);
      }
    }
  }
  EXPECT_EQ(judged, (std::vector<std::uint64_t>{6, 4, 5}));
}

// At the bound, connections whose peer has reset them give way before the
// oldest one: a flood that resets what it opened cannot push a live
// connection out with them. A peer that has only finished sending still
// waits for its verdict.
TEST(ownerWaitConcurrency, AtTheBoundConnectionsWhosePeerHasResetGiveWayFirst) {
  fakeTables tables;
  verdicts got;
  tables.set(row(40001, kOwnUid, 11), "");
  tables.hold(true);
  ownerWait wait(3, got.sink(), readingOf(tables));
  const auto now = std::chrono::steady_clock::now();
  auto own = connectedPair();
  auto reset = connectedPair();
  auto halfClosed = connectedPair();
  for (auto* pair : {&own, &reset, &halfClosed}) {
    ASSERT_TRUE(pair->accepted.valid() && pair->peer.valid());
  }
  const int ownFd = own.accepted.get();
  pollfd resetEnd{reset.accepted.get(), 0, 0};
  const int halfClosedFd = halfClosed.accepted.get();
  EXPECT_FALSE(wait.add(std::move(own.accepted), peer(40001), now));
  ASSERT_TRUE(tables.waitForReadings(1));
  // While the reading that took the first one is held.
  EXPECT_FALSE(wait.add(std::move(reset.accepted), peer(40002), now));
  EXPECT_FALSE(wait.add(std::move(halfClosed.accepted), peer(40003), now));
  resetPeer(reset);
  ASSERT_EQ(::shutdown(halfClosed.peer.get(), SHUT_WR), 0);
  ASSERT_EQ(::poll(&resetEnd, 1, 10000), 1) << "the reset arrives";

  EXPECT_FALSE(wait.add(anyFd(), peer(40004), now)) << "the reset one went instead";
  EXPECT_EQ(wait.size(), 3u);
  auto gone = wait.add(anyFd(), peer(40005), now);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->fd.get(), ownFd) << "the oldest, though a reading holds it";
  gone = wait.add(anyFd(), peer(40006), now);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->fd.get(), halfClosedFd) << "a peer that only finished sending still waits";
  EXPECT_EQ(wait.size(), 3u);
  tables.hold(false);
}

// A reading that fails judges every connection it took with its error.
TEST(ownerWaitConcurrency, AFailedReadingIsEveryVerdictsError) {
  fakeTables tables;
  verdicts got;
  tables.set("", "", true);
  ownerWait wait(16, got.sink(), readingOf(tables));
  (void)wait.add(anyFd(), peer(40001), std::chrono::steady_clock::now());
  auto batches = got.waitFor(1);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  ASSERT_FALSE(batches[0][0].owner.ok());
  EXPECT_EQ(batches[0][0].owner.error().text,
            "socket table: open /proc/net/tcp: Permission denied");
}

TEST(ownedBy, OnlyASocketOfTheAccountThatAProcessHolds) {
  EXPECT_TRUE(ownedBy(socketOwner{kOwnUid, 5}, kOwnUid));
  EXPECT_FALSE(ownedBy(socketOwner{kOtherUid, 5}, kOwnUid));
  EXPECT_FALSE(ownedBy(socketOwner{kOwnUid, 0}, kOwnUid));
  EXPECT_FALSE(ownedBy(std::nullopt, kOwnUid));
}

}  // namespace
}  // namespace tormel::httpserver
