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
// The longest line of a record, its line feed included. A reader passes
// over a longer line as it streams by, never holding it: it is no record of
// this program's.
inline constexpr std::size_t kHistoryLineLimit = 4096;
// What a record keeps of the request body; a report's own is some 130 bytes.
inline constexpr std::size_t kHistoryBodyLimit = 1024;
// The file stays below this, whatever its records: the limit of records at
// their longest fits, and a rewrite keeps at most half of it.
inline constexpr std::size_t kHistoryFileLimit = std::size_t{8} << 20;
static_assert(kHistoryLimit * kHistoryLineLimit < kHistoryFileLimit);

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

// The compact line of a record, without its line feed, always shorter than
// kHistoryLineLimit: each text is cut (text::clipped) to its share of the
// line as encoded: the start 64 bytes, the trigger 32, the endpoint 1,024,
// the body kHistoryBodyLimit and the outcome 1,600, after the cut of any
// quoted text (text::kQuotedTextLimit). A record of ordinary texts keeps
// them whole.
std::string encodeHistoryRecord(const historyRecord& record);

// A stored line read back; nothing when it is not a whole record, or
// longer than a record's line can be.
std::optional<historyRecord> decodeHistoryRecord(std::string_view line);

// The lines of the file that hold whole records, oldest first, as stored:
// the newest kHistoryLimit of them. The file is streamed, so neither its
// size nor a line of any length costs more than the records kept. A
// missing file has none; a line cut short by a crash, or anything else that
// is no record, is skipped.
Result<std::vector<std::string>> readHistoryLines(const std::string& file);
// The same records, decoded.
Result<std::vector<historyRecord>> readHistoryRecords(const std::string& file);

// What the agent needs of the file at its start: how many whole lines it
// holds, how many of them were too long to be records, its size, and the
// newest `newest` records.
struct historyTail {
  std::size_t lines = 0;
  std::size_t overlong = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> newest;  // oldest first, as stored
};
Result<historyTail> readHistoryTail(const std::string& file, std::size_t newest);

// Creates the file empty with mode 0600 when it is missing; one that is
// there is left as it is. No link is followed, and it must be a regular file.
Status createHistoryFile(const std::string& file);

// Adds one line in a single write and gives the file's size after it.
// Where an earlier writer died in the middle of its line, the new one still
// starts on a line of its own.
Result<std::uint64_t> appendHistoryLine(const std::string& file, std::string_view line);

// What a rewrite kept: its records, and the file's size with them.
struct historyKept {
  std::size_t records = 0;
  std::uint64_t bytes = 0;
};

// Rewrites the file through the atomic writer with its newest records, at
// most `keep` of them and at most half of kHistoryFileLimit in bytes. Both
// the reading and the writing stream, so that a file of any size costs no
// more memory than a few lines.
Result<historyKept> keepNewestHistory(const std::string& file, std::size_t keep);

}  // namespace tormel::localstate
