#pragma once

// Accepted connections whose peer's owner sock_diag could not tell wait
// here, unread, for the text form of the socket table. That text holds a
// row for every socket of the machine, and another account can fill it
// (100,000 listeners make a reading take about 150 ms), so one thread reads
// it for every connection waiting at that moment, off the I/O thread. The
// wait is bounded: when it is full, the connections whose peer has reset
// them give way first (their rows have left the table, so a reading could
// only refuse them), then the oldest, so a flood that keeps it full
// cannot keep a newer connection out of the next reading, nor push one out
// with connections it has already dropped. The I/O thread keeps accepting
// meanwhile: a paused accept would let the kernel's backlog fill and drop
// the user's SYN.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "sockettable/socket_table.h"

namespace tormel::httpserver {

// Whether the table's answer shows a socket of this account: a socket that
// no process holds (inode 0) has no owner to go by.
bool ownedBy(const std::optional<sockettable::socketOwner>& owner, uid_t account);

class ownerWait {
 public:
  // What the reading found for one connection; an error when the tables
  // could not be read.
  struct verdict {
    std::uint64_t id = 0;
    Result<std::optional<sockettable::socketOwner>> owner;
  };
  using readFunction =
      std::function<Status(sockettable::textOwners&, const std::function<void()>& betweenPieces)>;
  // Called on the reading thread with each reading's verdicts.
  using deliverFunction = std::function<void(std::vector<verdict>)>;

  struct waiting {
    uniqueFd fd;
    std::chrono::steady_clock::time_point acceptedAt;
  };

  ownerWait(std::size_t limit, deliverFunction deliver,
            readFunction read = sockettable::readTextTables);
  // Waits for a reading under way to end.
  ~ownerWait();
  ownerWait(const ownerWait&) = delete;
  ownerWait& operator=(const ownerWait&) = delete;

  // The rest runs on the I/O thread.

  // Queues the connection for the next reading; peer is its peer socket's
  // own ends. When limit connections wait already, those whose peer has
  // reset them are closed; when there are none, the oldest gives way and
  // is handed back.
  std::optional<waiting> add(uniqueFd fd, const sockettable::tcpEnds& peer,
                             std::chrono::steady_clock::time_point acceptedAt);

  // The connection a verdict is for; nothing when it gave way meanwhile.
  std::optional<waiting> take(std::uint64_t id);

  std::size_t size() const { return held_.size(); }

 private:
  struct sought {
    std::uint64_t id;
    sockettable::tcpEnds peer;
  };

  // Closes the waiting connections whose peer has reset them (a peer that
  // has only finished sending may still be waiting for its answer).
  void dropHungUp();
  // Stops watching a connection that leaves the wait.
  void unwatch(const waiting& leaving);

  void readLoop();
  // Reads the tables for what waits; what was added during the reading and
  // not found goes back to the front of the queue for the next one.
  std::vector<verdict> readOnce(std::vector<sought> batch, std::unique_lock<std::mutex>& lock);

  const std::size_t limit_;
  const deliverFunction deliver_;
  const readFunction read_;
  // The I/O thread's side, oldest first.
  std::map<std::uint64_t, waiting> held_;
  std::uint64_t nextId_ = 1;
  // An epoll set of the held connections that reports only hang-ups and
  // errors, each by its id; invalid when none could be made, and then the
  // oldest simply gives way.
  uniqueFd hangUps_;

  std::mutex mu_;
  std::condition_variable wake_;
  // Not yet taken by a reading, oldest first.
  std::deque<sought> queued_;
  bool stopping_ = false;
  std::thread reader_;
};

// How many connections may wait, after raising the soft limit on open
// descriptors toward what that takes (never past the hard limit): the
// waiting ones hold descriptors beside the connections being served.
std::size_t waitLimit(std::size_t wanted, std::size_t reserved);

}  // namespace tormel::httpserver
