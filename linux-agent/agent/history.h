#pragma once

// The agent's side of the attempt history: the file, kept within its
// bound, and the newest records in memory for the API. A file that cannot
// be written costs only a line in the log; the records in memory, and the
// reports themselves, go on.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localstate/history.h"

namespace tormel::agent {

// How many records GET /api/history gives.
inline constexpr std::size_t kRecentRecords = 50;

class attemptHistory {
 public:
  // file empty: the records stay in memory only.
  explicit attemptHistory(std::string file, std::size_t limit = localstate::kHistoryLimit);
  attemptHistory(const attemptHistory&) = delete;
  attemptHistory& operator=(const attemptHistory&) = delete;

  // At the start: removes what a rewrite killed before its rename left in
  // the directory, creates the file when it is missing and takes its count
  // and newest records from what is there. A file past its bound in bytes,
  // or with a line too long for a record, is rewritten with the newest
  // records that fit.
  void load();
  // A place in the history for an attempt being claimed, so that records
  // go in the order of the claims even when a later attempt ends first.
  std::uint64_t reserve();
  // The finished attempt of a place. File I/O happens under a lock of the
  // history's own, never the agent's; a record waits for the ones before it.
  void add(std::uint64_t place, const localstate::historyRecord& record);
  // reserve and add at once, for an attempt that is already over.
  void add(const localstate::historyRecord& record) { add(reserve(), record); }

  // The newest records as stored, newest last.
  std::vector<std::string> recent();
  // The same when the lock is free at this instant, else nothing.
  std::optional<std::vector<std::string>> tryRecent();

  // Where a failure to keep the file goes: a line of the agent's log by
  // default, a seam for tests.
  std::function<void(const std::string&)> log;

 private:
  void failed(const std::string& text);
  void write(const std::string& line);
  // Keeps the newest records that fit; false when the file could not be
  // rewritten.
  bool trim(std::size_t keep);
  // Whether one more line of the longest kind still fits the bounds.
  bool hasRoom() const;
  // The records whose turn has come, in order, moved to the recent ones.
  std::vector<std::string> takeReady();

  const std::string file_;
  const std::size_t limit_;

  std::mutex fileMu_;  // guards the file, count_, bytes_ and lastFailure_
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::string lastFailure_;

  std::mutex queueMu_;  // guards the places and recent_, held for no I/O
  std::uint64_t nextPlace_ = 0;
  std::uint64_t nextToWrite_ = 0;
  std::map<std::uint64_t, std::string> waiting_;
  std::deque<std::string> recent_;
};

}  // namespace tormel::agent
