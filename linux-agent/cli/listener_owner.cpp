#include "cli/listener_owner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/account.h"

namespace tormel::cli {

namespace {

// The agent accepts at once, so the first look usually finds its socket.
// Where only the text form of the table can be read, every look reads the
// whole of it, which another account can make long: the looks that follow
// space out, so that they do not eat the exchange's own time.
constexpr auto kFirstAcceptPoll = std::chrono::milliseconds(1);
constexpr auto kLastAcceptPoll = std::chrono::milliseconds(50);

Error notServed(unsigned short port) {
  return makeError(fmt::format("127.0.0.1:{} is not served by this user's agent", port));
}

// The uid the agent's sockets must show, where it is this account's alone.
Result<uid_t> ownUid() {
  const uid_t self = ::getuid();
  TORMEL_TRY(account::checkDistinct(self));
  return self;
}

}  // namespace

bool servedBy(const std::vector<listeningSocket>& listeners, uid_t owner) {
  for (auto kind : {listeningSocket::bound::loopbackAddress, listeningSocket::bound::anyAddress}) {
    bool any = false;
    bool allOwned = true;
    for (const auto& listener : listeners) {
      if (listener.to == kind) {
        any = true;
        allOwned = allOwned && listener.owner == owner;
      }
    }
    if (any) {
      return allOwned;
    }
  }
  return false;
}

Status checkOwnListener(unsigned short port) {
  TORMEL_TRY_ASSIGN(const uid_t self, ownUid());
  TORMEL_TRY_ASSIGN(const auto listeners, sockettable::listenersOf(port));
  if (!servedBy(listeners, self)) {
    return notServed(port);
  }
  return {};
}

Result<peerAcceptance> checkOwnPeer(int connectedFd, unsigned short port,
                                    std::chrono::steady_clock::time_point acceptBy) {
  TORMEL_TRY_ASSIGN(const uid_t self, ownUid());
  auto poll = kFirstAcceptPoll;
  for (;;) {
    TORMEL_TRY_ASSIGN(const auto peer, sockettable::peerOwner(connectedFd));
    // Only a socket that a process holds has an owner to go by.
    if (peer && peer->inode != 0) {
      if (peer->uid != self) {
        return notServed(port);
      }
      return peerAcceptance::accepted;
    }
    if (std::chrono::steady_clock::now() >= acceptBy) {
      return peerAcceptance::stillQueued;
    }
    std::this_thread::sleep_for(poll);
    poll = std::min(poll * 2, kLastAcceptPoll);
  }
}

}  // namespace tormel::cli
