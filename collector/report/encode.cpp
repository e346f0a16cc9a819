/*
 * Writes the canonical report body and the error answer with fixed fmt patterns, passing each
 * piece of text through jsonString; numbers go in as they are.
 */
#include "report/encode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tormel::collector {

std::string jsonString(std::string_view text) {
  const std::string quoted =
      nlohmann::json(std::string(text))
          .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  // The dump is one string, so every <, > and & stands inside it.
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    // JSON lets these three stand unescaped, so the dump leaves them as they are.
    if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encodeReport(const ramReport& report) {
  return fmt::format(R"({{"device_id":{},"total_bytes":{},"available_bytes":{},"reported_at":{}}})",
                     jsonString(report.deviceId), report.totalBytes, report.availableBytes,
                     jsonString(report.reportedAt));
}

std::string encodeErrorBody(std::string_view text) {
  return fmt::format(R"({{"error":{}}})"
                     "\n",
                     jsonString(text));
}

}  // namespace tormel::collector
