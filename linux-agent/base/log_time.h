#pragma once

// The local time at the start of every line the program logs:
// "2024/05/01 13:04:05".

#include <ctime>
#include <string>

namespace tormel {

inline std::string logTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, length);
}

}  // namespace tormel
