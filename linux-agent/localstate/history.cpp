#include "localstate/history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>

#include "base/sys.h"
#include "base/text.h"
#include "localstate/atomic_json.h"
#include "localstate/files.h"
#include "localstate/json_text.h"

namespace tormel::localstate {

namespace {

// O_NONBLOCK keeps a FIFO in the file's place from stalling the agent; a
// link in its place is refused rather than followed.
Result<uniqueFd> openRegular(const std::string& file, int flags) {
  // O_NOFOLLOW guards the last path element only. The mode 0600 matters just when flags hold
  // O_CREAT, and the umask may reduce it.
  auto fd = sys::open(file, flags | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) {
    if (sys::isSymbolicLink(fd.error().code)) {
      return makeError("open " + file + ": symbolic link, not a regular file");
    }
    return fd.takeError();
  }
  // The type is taken from the open descriptor, not the path, so the file checked is the one that
  // gets written.
  TORMEL_TRY_ASSIGN(const struct stat info, sys::fileStatus(fd->get(), file));
  if (!S_ISREG(info.st_mode)) {
    return makeError("open " + file + ": not a regular file");
  }
  return fd;
}

template <class Value>
bool take(const json& object, const char* key, Value& into) {
  auto found = object.find(key);
  if (found == object.end()) {
    return false;
  }
  if constexpr (std::is_same_v<Value, std::string>) {
    if (!found->is_string()) {
      return false;
    }
    into = found->template get<std::string>();
  } else {
    // A number with a fraction or exponent, or one too large for 64 bits, is parsed as floating
    // point and refused here.
    if (!found->is_number_integer()) {
      return false;
    }
    into = found->template get<std::int64_t>();
  }
  return true;
}

}  // namespace

std::string historyFileOf(const paths& where) {
  // Without this check the result would be /history.jsonl in the root directory.
  if (where.stateDir.empty()) {
    return {};
  }
  return cleanPath(where.stateDir + "/history.jsonl");
}

namespace {

// Each text's share of a line, as encoded with its quotes. With the 65
// bytes of the names and punctuation and two numbers of at most 20 digits
// and a sign, the line stays below its limit with room to spare.
constexpr std::size_t kAtShare = 64;
constexpr std::size_t kTriggerShare = 32;
constexpr std::size_t kEndpointShare = 1024;
constexpr std::size_t kBodyShare = kHistoryBodyLimit;
// The quoted cut at its worst: every byte a control character, six bytes
// as encoded, and the ellipsis.
constexpr std::size_t kOutcomeShare = 1600;
static_assert(6 * text::kQuotedTextLimit + 3 + 2 <= kOutcomeShare);
constexpr std::size_t kLineFrame = 65 + 2 * 20;
static_assert(kAtShare + kTriggerShare + kEndpointShare + kBodyShare + kOutcomeShare + kLineFrame <
              kHistoryLineLimit);

std::size_t encodedSize(std::string_view raw) {
  return encodeJSON(json(std::string(raw)), jsonLayout::compact).size();
}

// raw whole when its encoded form fits share, else the longest cut of it
// that does. Encoding never shortens a text, so no cut longer than share
// is tried; the cut at 0 bytes, the ellipsis alone, always fits.
std::string fitted(std::string_view raw, std::size_t share) {
  if (raw.size() <= share) {
    std::string whole(raw);
    if (encodedSize(whole) <= share) {
      return whole;
    }
  }
  std::size_t fits = 0;
  std::size_t tooLong = std::min(raw.size(), share) + 1;
  while (tooLong - fits > 1) {
    const std::size_t middle = fits + (tooLong - fits) / 2;
    if (encodedSize(text::clipped(raw, middle)) <= share) {
      fits = middle;
    } else {
      tooLong = middle;
    }
  }
  return text::clipped(raw, fits);
}

}  // namespace

std::string encodeHistoryRecord(const historyRecord& record) {
  json value = json::object();
  value["at"] = fitted(record.At, kAtShare);
  value["trigger"] = fitted(record.Trigger, kTriggerShare);
  value["endpoint"] = fitted(record.Endpoint, kEndpointShare);
  value["body"] = fitted(record.Body, kBodyShare);
  value["outcome"] = fitted(text::clipped(record.Outcome), kOutcomeShare);
  value["status"] = record.Status;
  value["ms"] = record.Ms;
  return encodeJSON(value, jsonLayout::compact);
}

std::optional<historyRecord> decodeHistoryRecord(std::string_view line) {
  if (line.size() >= kHistoryLineLimit) {
    return std::nullopt;
  }
  json value = json::parse(line, nullptr, false);
  if (!value.is_object()) {
    return std::nullopt;
  }
  historyRecord record;
  try {
    if (!take(value, "at", record.At) || !take(value, "trigger", record.Trigger) ||
        !take(value, "endpoint", record.Endpoint) || !take(value, "body", record.Body) ||
        !take(value, "outcome", record.Outcome) || !take(value, "status", record.Status) ||
        !take(value, "ms", record.Ms)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // A number out of range for its field.
    return std::nullopt;
  }
  return record;
}

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// What streaming a file from some offset to its end saw.
struct lineCount {
  std::size_t lines = 0;     // line feeds
  std::size_t overlong = 0;  // lines too long for a record, the last one's too
  std::uint64_t end = 0;     // where the file ended
};

// Each line from offset `from` on, without its line feed, with the offset
// of its first byte: only those short enough to be a record's; a longer
// one is counted and dropped as it streams by. The last line counts without
// a line feed too, as a writer killed in the middle of it leaves it.
using lineTake = std::function<void(std::string_view line, std::uint64_t offset)>;
Result<lineCount> eachLine(int fd, const std::string& file, std::uint64_t from,
                           const lineTake& take) {
  lineCount count;
  std::vector<char> buffer(kReadBlock);
  std::string line;
  line.reserve(kHistoryLineLimit);
  bool overlong = false;
  std::uint64_t at = from;
  std::uint64_t lineStart = from;
  for (;;) {
    TORMEL_TRY_ASSIGN(const std::size_t got, sys::readAt(fd, buffer, static_cast<off_t>(at), file));
    if (got == 0) {
      break;
    }
    std::string_view block(buffer.data(), got);
    while (!block.empty()) {
      const std::size_t feed = block.find('\n');
      const std::string_view piece = block.substr(0, feed);
      if (!overlong && line.size() + piece.size() < kHistoryLineLimit) {
        line.append(piece);
      } else {
        overlong = true;
        line.clear();
      }
      if (feed == std::string_view::npos) {
        at += block.size();
        break;
      }
      at += feed + 1;
      block.remove_prefix(feed + 1);
      ++count.lines;
      if (overlong) {
        ++count.overlong;
      } else {
        take(line, lineStart);
      }
      line.clear();
      overlong = false;
      lineStart = at;
    }
  }
  if (overlong) {
    ++count.overlong;
  } else if (!line.empty()) {
    take(line, lineStart);
  }
  count.end = at;
  return count;
}

// Each line from the start that holds a whole record, oldest first, with
// the record; a missing file has none.
using recordTake =
    std::function<void(std::string_view line, historyRecord&& record, std::uint64_t offset)>;
Result<lineCount> eachRecord(const std::string& file, const recordTake& take) {
  auto fd = sys::openToRead(file);
  if (!fd) {
    if (fd.error().code == ENOENT) {
      return lineCount{};
    }
    return fd.takeError();
  }
  return eachLine(fd->get(), file, 0, [&](std::string_view line, std::uint64_t offset) {
    if (auto record = decodeHistoryRecord(line)) {
      take(line, std::move(*record), offset);
    }
  });
}

// The newest `keep` of what is pushed, oldest first.
template <class Value>
void pushNewest(std::deque<Value>& newest, Value value, std::size_t keep) {
  newest.push_back(std::move(value));
  while (newest.size() > keep) {
    newest.pop_front();
  }
}

}  // namespace

Result<std::vector<std::string>> readHistoryLines(const std::string& file) {
  std::deque<std::string> lines;
  TORMEL_TRY(eachRecord(file, [&](std::string_view line, historyRecord&&, std::uint64_t) {
    pushNewest(lines, std::string(line), kHistoryLimit);
  }));
  return std::vector<std::string>(std::make_move_iterator(lines.begin()),
                                  std::make_move_iterator(lines.end()));
}

Result<std::vector<historyRecord>> readHistoryRecords(const std::string& file) {
  std::deque<historyRecord> records;
  TORMEL_TRY(eachRecord(file, [&](std::string_view, historyRecord&& record, std::uint64_t) {
    pushNewest(records, std::move(record), kHistoryLimit);
  }));
  return std::vector<historyRecord>(std::make_move_iterator(records.begin()),
                                    std::make_move_iterator(records.end()));
}

Result<historyTail> readHistoryTail(const std::string& file, std::size_t newest) {
  std::deque<std::string> lines;
  TORMEL_TRY_ASSIGN(const lineCount count,
                    eachRecord(file, [&](std::string_view line, historyRecord&&, std::uint64_t) {
                      pushNewest(lines, std::string(line), newest);
                    }));
  historyTail tail;
  tail.lines = count.lines;
  tail.overlong = count.overlong;
  tail.bytes = count.end;
  tail.newest.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return tail;
}

Status createHistoryFile(const std::string& file) {
  TORMEL_TRY_ASSIGN(uniqueFd fd, openRegular(file, O_WRONLY | O_CREAT));
  (void)fd;
  return {};
}

Result<std::uint64_t> appendHistoryLine(const std::string& file, std::string_view line) {
  TORMEL_TRY_ASSIGN(uniqueFd fd, openRegular(file, O_RDWR | O_APPEND | O_CREAT));
  TORMEL_TRY_ASSIGN(const struct stat info, sys::fileStatus(fd.get(), file));
  // The umask may have taken bits away at creation; the mode is exact.
  if ((info.st_mode & 07777) != 0600) {
    TORMEL_TRY(sys::changeMode(fd.get(), 0600, file));
  }
  std::string text;
  text.reserve(line.size() + 2);
  if (info.st_size > 0) {
    char last = '\n';
    TORMEL_TRY_ASSIGN(const std::size_t got,
                      sys::readAt(fd.get(), std::span<char>(&last, 1), info.st_size - 1, file));
    if (got != 1) {
      return systemError("read", file, EIO);
    }
    if (last != '\n') {
      text.push_back('\n');
    }
  }
  text.append(line);
  text.push_back('\n');
  // One write, so that a kill can cut only this line short.
  TORMEL_TRY(sys::writeAll(fd.get(), text, file));
  return static_cast<std::uint64_t>(info.st_size) + text.size();
}

Result<historyKept> keepNewestHistory(const std::string& file, std::size_t keep) {
  // First where the records to keep begin: the newest `keep` of them, as
  // many of those as fit in half the bound, newest first.
  struct place {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };
  std::deque<place> newest;
  TORMEL_TRY(eachRecord(file, [&](std::string_view line, historyRecord&&, std::uint64_t offset) {
    pushNewest(newest, place{offset, line.size() + 1}, keep);
  }));
  std::uint64_t bytes = 0;
  std::size_t first = newest.size();
  while (first > 0 && bytes + newest[first - 1].size <= kHistoryFileLimit / 2) {
    bytes += newest[first - 1].size;
    --first;
  }

  historyKept kept;
  if (first == newest.size()) {
    TORMEL_TRY(atomicText(file, ""));
    return kept;
  }
  // Then those records, from there to the end, streamed into the new file.
  const std::uint64_t from = newest[first].offset;
  TORMEL_TRY_ASSIGN(const uniqueFd source, sys::openToRead(file));
  auto fill = [&](int fd, const std::string& temp) -> Status {
    std::string out;
    out.reserve(kReadBlock + kHistoryLineLimit);
    Status written;
    auto read = eachLine(source.get(), file, from, [&](std::string_view line, std::uint64_t) {
      if (!written || !decodeHistoryRecord(line)) {
        return;
      }
      out.append(line);
      out.push_back('\n');
      ++kept.records;
      kept.bytes += line.size() + 1;
      if (out.size() >= kReadBlock) {
        written = sys::writeAll(fd, out, temp);
        out.clear();
      }
    });
    TORMEL_TRY(read);
    TORMEL_TRY(written);
    return sys::writeAll(fd, out, temp);
  };
  TORMEL_TRY(atomicFile(file, fill));
  return kept;
}

}  // namespace tormel::localstate
