/*
 * Holds accepted connections until a background reading of the socket table tells who owns each
 * peer socket. add gives a connection an id, keeps its descriptor in held_ and puts its peer in
 * queued_. The reader thread empties the queue, runs read_ and passes verdicts by id to deliver_;
 * take then gives up the descriptor for an id. held_ belongs to the I/O thread and needs no lock,
 * while mu_ guards queued_ and stopping_, which both threads use.
 */
#include "httpserver/owner_wait.h"

#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tormel::httpserver {

bool ownedBy(const std::optional<sockettable::socketOwner>& owner, uid_t account) {
  return owner && owner->inode != 0 && owner->uid == account;
}

// A limit of 0 becomes 1, since add at the bound dereferences held_.begin(). reader_ is declared
// last, so the thread starts once the mutex and queue it uses exist.
ownerWait::ownerWait(std::size_t limit, deliverFunction deliver, readFunction read)
    : limit_(std::max<std::size_t>(limit, 1)),
      deliver_(std::move(deliver)),
      read_(std::move(read)),
      hangUps_(::epoll_create1(EPOLL_CLOEXEC)),
      reader_([this] { readLoop(); }) {}

ownerWait::~ownerWait() {
  {
    // Without the lock, the reader could test its predicate, miss the change and sleep through the
    // notify, leaving join waiting for ever.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  reader_.join();
}

std::optional<ownerWait::waiting> ownerWait::add(uniqueFd fd, const sockettable::tcpEnds& peer,
                                                 std::chrono::steady_clock::time_point acceptedAt) {
  std::optional<waiting> givesWay;
  const std::uint64_t id = nextId_++;
  if (held_.size() >= limit_) {
    dropHungUp();
  }
  {
    std::lock_guard lock(mu_);
    if (held_.size() >= limit_) {
      auto oldest = held_.begin();
      // Usually still at the front of the queue; one that a reading has
      // taken gets a verdict that finds nobody.
      auto queued = std::find_if(queued_.begin(), queued_.end(),
                                 [&](const sought& each) { return each.id == oldest->first; });
      if (queued != queued_.end()) {
        queued_.erase(queued);
      }
      givesWay = std::move(oldest->second);
      held_.erase(oldest);
      unwatch(*givesWay);
    }
    // The reader may take this id before held_ has it; take still finds it, as it runs on this
    // thread and so after add returns.
    queued_.push_back({id, peer});
  }
  if (hangUps_.valid()) {
    // No event asked for: epoll reports hang-ups and errors always, and
    // only those are wanted here.
    epoll_event watched{};
    watched.data.u64 = id;
    (void)::epoll_ctl(hangUps_.get(), EPOLL_CTL_ADD, fd.get(), &watched);
  }
  held_.emplace(id, waiting{std::move(fd), acceptedAt});
  wake_.notify_one();
  return givesWay;
}

void ownerWait::dropHungUp() {
  if (!hangUps_.valid()) {
    return;
  }
  std::vector<std::uint64_t> gone;
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int count =
        ::epoll_wait(hangUps_.get(), events.data(), static_cast<int>(events.size()), 0);
    bool dropped = false;
    for (int i = 0; i < count; ++i) {
      auto at = held_.find(events[i].data.u64);
      if (at == held_.end()) {
        continue;
      }
      // Must precede the erase, which closes the descriptor: EPOLL_CTL_DEL needs it open.
      unwatch(at->second);
      gone.push_back(at->first);
      held_.erase(at);
      dropped = true;
    }
    // A full answer may have left more behind; one that removed nothing
    // would only repeat itself.
    if (count < static_cast<int>(events.size()) || !dropped) {
      break;
    }
  }
  if (gone.empty()) {
    return;
  }
  std::sort(gone.begin(), gone.end());
  std::lock_guard lock(mu_);
  std::erase_if(queued_, [&](const sought& each) {
    return std::binary_search(gone.begin(), gone.end(), each.id);
  });
}

void ownerWait::unwatch(const waiting& leaving) {
  if (hangUps_.valid()) {
    (void)::epoll_ctl(hangUps_.get(), EPOLL_CTL_DEL, leaving.fd.get(), nullptr);
  }
}

std::optional<ownerWait::waiting> ownerWait::take(std::uint64_t id) {
  auto at = held_.find(id);
  if (at == held_.end()) {
    return std::nullopt;
  }
  auto taken = std::move(at->second);
  held_.erase(at);
  unwatch(taken);
  return taken;
}

void ownerWait::readLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) {
      return;
    }
    std::vector<sought> batch(std::make_move_iterator(queued_.begin()),
                              std::make_move_iterator(queued_.end()));
    queued_.clear();
    auto verdicts = readOnce(std::move(batch), lock);
    lock.unlock();
    deliver_(std::move(verdicts));
    lock.lock();
  }
}

// Entered and left with lock held, but releases it around read_, whose callback locks mu_ itself.
std::vector<ownerWait::verdict> ownerWait::readOnce(std::vector<sought> batch,
                                                    std::unique_lock<std::mutex>& lock) {
  sockettable::textOwners owners;
  for (const auto& each : batch) {
    owners.want(each.peer);
  }
  // Connections accepted while the text is read join the reading: one whose
  // row comes later in the text is judged by it, and the listeners, which
  // come first, take most of the time.
  std::vector<sought> late;
  lock.unlock();
  const Status read = read_(owners, [&] {
    std::lock_guard between(mu_);
    for (auto& each : queued_) {
      owners.want(each.peer);
      late.push_back(std::move(each));
    }
    queued_.clear();
  });
  lock.lock();
  std::vector<verdict> verdicts;
  verdicts.reserve(batch.size() + late.size());
  // These were wanted before the text began, so finding no owner is final here.
  for (const auto& each : batch) {
    if (read) {
      verdicts.push_back({each.id, owners.ownerOf(each.peer)});
    } else {
      verdicts.push_back({each.id, read.error()});
    }
  }
  std::vector<sought> again;
  // A late one not found may have joined after its row went by, so only a found owner counts;
  // after a failed read all late ones go round again. With batch 1 and late 2, 3, 4, where 2's row
  // had passed, the verdicts are 1, 3, 4 and 2 is queued again.
  for (auto& each : late) {
    auto owner = read ? owners.ownerOf(each.peer) : std::nullopt;
    if (owner) {
      verdicts.push_back({each.id, owner});
    } else {
      again.push_back(std::move(each));
    }
  }
  // They go in front because whatever was queued since the last callback is newer.
  queued_.insert(queued_.begin(), std::make_move_iterator(again.begin()),
                 std::make_move_iterator(again.end()));
  return verdicts;
}

std::size_t waitLimit(std::size_t wanted, std::size_t reserved) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1;
  }
  const rlim_t needed = static_cast<rlim_t>(wanted + reserved);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
    return wanted;
  }
  // With reserved 1000 and a limit of 4096, 3096 may wait. Comparing first keeps the unsigned
  // subtraction from wrapping when the limit is below reserved; the least answer is 1.
  return limit.rlim_cur > reserved + 1 ? static_cast<std::size_t>(limit.rlim_cur) - reserved : 1;
}

}  // namespace tormel::httpserver
