#pragma once

// The local time at the start of every line the program logs:
// "2024/05/01 13:04:05".

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/output.h"
#include "base/terminal_text.h"

namespace tormel {

inline std::string logTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, length);
}

// One line of the agent's log on standard error (the user's journal under
// the service manager): the time, a blank, the text and a line feed. The
// text may quote a server, and the log is read on a terminal.
inline void logLine(std::string_view text) {
  std::string line = logTime(std::time(nullptr));
  line.push_back(' ');
  line.append(text::terminalText(text));
  line.push_back('\n');
  writeTo(stderr, line);
}

}  // namespace tormel
