#include "agent/history.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>

#include "base/log_time.h"
#include "base/output.h"
#include "localstate/own_files.h"
#include "localstate/paths.h"

namespace tormel::agent {

attemptHistory::attemptHistory(std::string file, std::size_t limit)
    : log([](const std::string& text) { logLine(text); }), file_(std::move(file)), limit_(limit) {}

void attemptHistory::failed(const std::string& text) {
  // Once per kind of failure: a file that stays unwritable must not fill
  // the log with one line per attempt.
  if (text == lastFailure_) {
    return;
  }
  lastFailure_ = text;
  if (log) {
    log("attempt history not kept: " + text);
  }
}

void attemptHistory::load() {
  if (file_.empty()) {
    return;
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(fileMu_);
    // This agent holds the lock, so no other writer of the state directory
    // is under way: a temporary file there is what a killed one left.
    localstate::removeTemporaryFiles(localstate::directoryOf(file_));
    if (Status made = localstate::createHistoryFile(file_); !made) {
      failed(made.error().text);
      return;
    }
    // Streamed: only the newest records are held, whatever the file holds.
    auto read = localstate::readHistoryTail(file_, kRecentRecords);
    if (!read) {
      failed(read.error().text);
      return;
    }
    lines = std::move(read->newest);
    count_ = read->lines;
    bytes_ = read->bytes;
    // Written by something else, or damaged: made what this agent writes.
    if (read->overlong > 0 ||
        bytes_ + localstate::kHistoryLineLimit > localstate::kHistoryFileLimit) {
      (void)trim(limit_);
    }
  }
  std::lock_guard lock(queueMu_);
  recent_.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

std::uint64_t attemptHistory::reserve() {
  // A reserved place must later be passed to add, because records of later places wait for it.
  std::lock_guard lock(queueMu_);
  return nextPlace_++;
}

std::vector<std::string> attemptHistory::takeReady() {
  std::vector<std::string> ready;
  std::lock_guard lock(queueMu_);
  // With places 1 and 2 waiting and nextToWrite_ at 0, nothing is taken; once 0 arrives, all three
  // go in one call.
  for (auto next = waiting_.find(nextToWrite_); next != waiting_.end();
       next = waiting_.find(nextToWrite_)) {
    // Copied here because the same string is moved out below.
    recent_.push_back(next->second);
    while (recent_.size() > kRecentRecords) {
      recent_.pop_front();
    }
    ready.push_back(std::move(next->second));
    waiting_.erase(next);
    ++nextToWrite_;
  }
  return ready;
}

void attemptHistory::add(std::uint64_t place, const localstate::historyRecord& record) {
  {
    // Released before fileMu_ is taken: holding it across would reverse the lock order used below
    // and could deadlock.
    std::lock_guard lock(queueMu_);
    waiting_.emplace(place, localstate::encodeHistoryRecord(record));
  }
  // Taken in turn under the file's lock, so that the lines reach the file
  // in the order they are taken.
  std::lock_guard lock(fileMu_);
  for (const std::string& line : takeReady()) {
    write(line);
  }
}

bool attemptHistory::trim(std::size_t keep) {
  auto kept = localstate::keepNewestHistory(file_, keep);
  if (!kept) {
    failed(kept.error().text);
    return false;
  }
  count_ = kept->records;
  bytes_ = kept->bytes;
  return true;
}

// Room for the next line is made before it is needed, so that the file
// never passes its bound; when the rewrite fails, the line is not added.
bool attemptHistory::hasRoom() const {
  return count_ < limit_ &&
         bytes_ + localstate::kHistoryLineLimit + 1 <= localstate::kHistoryFileLimit;
}

void attemptHistory::write(const std::string& line) {
  if (file_.empty()) {
    return;
  }
  if (!hasRoom() && !trim(limit_ / 2)) {
    return;
  }
  auto appended = localstate::appendHistoryLine(file_, line);
  if (!appended) {
    failed(appended.error().text);
    return;
  }
  ++count_;
  bytes_ = *appended;
  if (!hasRoom() && !trim(limit_ / 2)) {
    return;
  }
  lastFailure_.clear();
}

std::vector<std::string> attemptHistory::recent() {
  std::lock_guard lock(queueMu_);
  return {recent_.begin(), recent_.end()};
}

std::optional<std::vector<std::string>> attemptHistory::tryRecent() {
  std::unique_lock lock(queueMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  return std::vector<std::string>(recent_.begin(), recent_.end());
}

}  // namespace tormel::agent
