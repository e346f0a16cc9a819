#pragma once

// The record of report attempts: one compact JSON object per line in
// history.jsonl in the state directory, oldest first. Only the agent
// writes it; the command line reads it directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::localstate {

// A week of attempts at one every five minutes.
inline constexpr std::size_t kHistoryLimit = 2016;
// Far above what the limit of records can fill; anything larger is foreign.
inline constexpr std::size_t kHistoryReadLimit = std::size_t{64} << 20;

// One attempt, members in wire order.
struct historyRecord {
  std::string At;  // the start, RFC 3339 in UTC
  std::string Trigger;
  std::string Endpoint;
  std::string Body;     // the request body as sent; empty when nothing was sent
  std::string Outcome;  // "ok", or the attempt's error
  std::int64_t Status = 0;
  std::int64_t Ms = 0;

  bool operator==(const historyRecord&) const = default;
};

// state directory + "/history.jsonl"; empty when the paths have no state
// directory, which means no file at all.
std::string historyFileOf(const paths& where);

// The compact line of a record, without its line feed.
std::string encodeHistoryRecord(const historyRecord& record);

// A stored line read back; nothing when it is not a whole record.
std::optional<historyRecord> decodeHistoryRecord(std::string_view line);

// The lines of the file that hold whole records, oldest first, as stored.
// A missing file has none; a line cut short by a crash, or anything else
// that is no record, is skipped.
Result<std::vector<std::string>> readHistoryLines(const std::string& file);
// The same records, decoded.
Result<std::vector<historyRecord>> readHistoryRecords(const std::string& file);

// What the agent needs of the file at its start, without decoding it all:
// how many whole lines it holds and the newest `newest` records among them.
struct historyTail {
  std::size_t lines = 0;
  std::vector<std::string> newest;  // oldest first, as stored
};
Result<historyTail> readHistoryTail(const std::string& file, std::size_t newest);

// Creates the file empty with mode 0600 when it is missing; one that is
// there is left as it is. No link is followed, and it must be a regular file.
Status createHistoryFile(const std::string& file);

// Adds one line in a single write. Where an earlier writer died in the
// middle of its line, the new one still starts on a line of its own.
Status appendHistoryLine(const std::string& file, std::string_view line);

// Rewrites the file through the atomic writer with its newest `keep`
// records; gives how many it kept.
Result<std::size_t> keepNewestHistory(const std::string& file, std::size_t keep);

}  // namespace tormel::localstate
