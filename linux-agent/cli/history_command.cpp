#include "cli/history_command.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "base/log_time.h"
#include "cli/terminal_text.h"

namespace tormel::cli {

namespace {

// "2026-01-02T03:04:05Z" as a moment; nothing for any other text.
std::optional<std::time_t> parseUTC(const std::string& text) {
  std::tm parts{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone,
                  &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return ::timegm(&parts);
}

}  // namespace

std::string historyLine(const localstate::historyRecord& record) {
  // A record read from the file may hold a line feed of its own, which
  // would make two lines of one.
  auto field = [](const std::string& text) {
    std::string shown;
    for (char c : terminalText(text)) {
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
      out.append(line);
      out.push_back('\n');
    }
    return out;
  }
  TORMEL_TRY_ASSIGN(const std::vector<localstate::historyRecord> records,
                    localstate::readHistoryRecords(file));
  for (const localstate::historyRecord& record : records) {
    out.append(historyLine(record));
  }
  return out;
}

}  // namespace tormel::cli
