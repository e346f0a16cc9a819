#include "cli/history_command.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/log_time.h"
#include "base/terminal_text.h"
#include "localstate/json_text.h"

namespace tormel::cli {

namespace {

// The digits of a fixed-width field; nothing unless every one is a digit.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t width) {
  unsigned value = 0;
  const char* first = text.data() + at;
  const char* last = first + width;
  // Unsigned, so that no sign is taken for part of a number.
  auto [end, failed] = std::from_chars(first, last, value);
  if (failed != std::errc() || end != last) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// "2026-01-02T03:04:05Z" as a moment; nothing for any other text.
std::optional<std::time_t> parseUTC(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  if (text.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != '0' && text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  const auto year = digitsAt(text, 0, 4);
  const auto month = digitsAt(text, 5, 2);
  const auto day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2);
  const auto minute = digitsAt(text, 14, 2);
  const auto second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  return ::timegm(&parts);
}

}  // namespace

std::string historyLine(const localstate::historyRecord& record) {
  // A record read from the file may hold a line feed of its own, which
  // would make two lines of one.
  auto field = [](const std::string& part) {
    std::string shown;
    for (char c : text::terminalText(part)) {
      if (c == '\n') {
        shown.append("\\x0a");
      } else {
        shown.push_back(c);
      }
    }
    return shown;
  };
  auto at = parseUTC(record.At);
  std::string line = at ? logTime(*at) : field(record.At);
  for (const std::string* part : {&record.Trigger, &record.Endpoint, &record.Outcome}) {
    line.push_back(' ');
    line.append(field(*part));
  }
  line.push_back('\n');
  return line;
}

Result<std::string> historyText(const localstate::paths& where, historyForm form) {
  const std::string file = localstate::historyFileOf(where);
  std::string out;
  if (form == historyForm::json) {
    TORMEL_TRY_ASSIGN(const std::vector<std::string> lines, localstate::readHistoryLines(file));
    for (const std::string& line : lines) {
      // Each line again in its stored order, but in ASCII alone: a server's
      // text may hold C1 controls or bidirectional overrides, and the JSON
      // goes to a terminal as often as to a pipe.
      out.append(localstate::encodeJSON(localstate::json::parse(line, nullptr, false),
                                        localstate::jsonLayout::compact,
                                        localstate::jsonCharset::ascii));
      out.push_back('\n');
    }
    return out;
  }
  TORMEL_TRY_ASSIGN(const std::vector<localstate::historyRecord> records,
                    localstate::readHistoryRecords(file));
  if (records.empty()) {
    return std::string(kNoReports);
  }
  for (const localstate::historyRecord& record : records) {
    out.append(historyLine(record));
  }
  return out;
}

}  // namespace tormel::cli
