/*
 * Keeps report attempts as lines of JSON: records are encoded to a line, appended, read back and
 * trimmed to the newest. Writers open the file through one helper that insists on a regular file,
 * while readers load it whole and pass over lines that do not decode. Full reads walk forward
 * through eachRecord; the tail reader walks backward to decode as little as it can. Trimming reads
 * and then replaces the file without a lock, so it relies on there being a single writer.
 */
#include "localstate/history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/sys.h"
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

std::string encodeHistoryRecord(const historyRecord& record) {
  json value = json::object();
  value["at"] = record.At;
  value["trigger"] = record.Trigger;
  value["endpoint"] = record.Endpoint;
  value["body"] = record.Body;
  value["outcome"] = record.Outcome;
  value["status"] = record.Status;
  value["ms"] = record.Ms;
  return encodeJSON(value, jsonLayout::compact);
}

std::optional<historyRecord> decodeHistoryRecord(std::string_view line) {
  // With exceptions turned off, broken text gives a discarded value, which is no object. Members
  // the record does not know are ignored.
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

// Each line of the file that holds a whole record, oldest first, with the
// record; a missing file has none.
template <class Take>
Status eachRecord(const std::string& file, Take take) {
  // The default limit of readWholeFile is 1 MiB, too little for a full history, so the larger one
  // is passed.
  auto text = readWholeFile(file, kHistoryReadLimit);
  if (!text) {
    if (text.error().code == ENOENT) {
      return {};
    }
    return text.takeError();
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // When no line feed is left, end is npos and substr takes all the rest, so a last record that
    // lacks just its feed still counts. The line is a view into text: take must copy what it wants
    // to keep.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto record = decodeHistoryRecord(line)) {
      take(line, std::move(*record));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> readHistoryLines(const std::string& file) {
  std::vector<std::string> lines;
  TORMEL_TRY(
      eachRecord(file, [&](std::string_view line, historyRecord&&) { lines.emplace_back(line); }));
  return lines;
}

Result<std::vector<historyRecord>> readHistoryRecords(const std::string& file) {
  std::vector<historyRecord> records;
  TORMEL_TRY(eachRecord(file, [&](std::string_view, historyRecord&& record) {
    records.push_back(std::move(record));
  }));
  return records;
}

Result<historyTail> readHistoryTail(const std::string& file, std::size_t newest) {
  historyTail tail;
  auto text = readWholeFile(file, kHistoryReadLimit);
  if (!text) {
    if (text.error().code == ENOENT) {
      return tail;
    }
    return text.takeError();
  }
  std::string_view rest = *text;
  for (char c : rest) {
    // Counts line feeds, not records: blank and broken lines are included, an unfinished last line
    // is not.
    tail.lines += c == '\n' ? 1 : 0;
  }
  // From the end back, decoding only until enough records are found. A
  // final line feed ends the last line rather than starting an empty one.
  std::size_t end = rest.size();
  if (end > 0 && rest[end - 1] == '\n') {
    --end;
  }
  while (tail.newest.size() < newest) {
    // The search starts before end, as end itself is the feed found last time. For "a\nb\n" end
    // begins at 3, the feed at 1 gives the line b, then end is 1 and a follows. At end 0, end - 1
    // would wrap around, hence the test.
    const std::size_t feed = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = rest.substr(start, end - start);
    if (decodeHistoryRecord(line)) {
      tail.newest.emplace_back(line);
    }
    if (feed == std::string_view::npos) {
      break;
    }
    end = feed;
  }
  std::reverse(tail.newest.begin(), tail.newest.end());
  return tail;
}

Status createHistoryFile(const std::string& file) {
  TORMEL_TRY_ASSIGN(uniqueFd fd, openRegular(file, O_WRONLY | O_CREAT));
  (void)fd;
  return {};
}

Status appendHistoryLine(const std::string& file, std::string_view line) {
  // Read access is needed as well, to look at the last byte before appending.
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
    // A fragment left by an earlier writer gets its own line feed, so readers skip it alone and
    // not the new record with it.
    if (last != '\n') {
      text.push_back('\n');
    }
  }
  text.append(line);
  text.push_back('\n');
  // One write, so that a kill can cut only this line short.
  return sys::writeAll(fd.get(), text, file);
}

Result<std::size_t> keepNewestHistory(const std::string& file, std::size_t keep) {
  TORMEL_TRY_ASSIGN(std::vector<std::string> lines, readHistoryLines(file));
  const std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    text.append(lines[i]);
    text.push_back('\n');
  }
  TORMEL_TRY(atomicText(file, text));
  return lines.size() - first;
}

}  // namespace tormel::localstate
