#pragma once

// The strict reader of a report body. It takes exactly what the agent sends
// and names, for anything else, the key at fault: the 400 answer's text and,
// through the bounded `reportField`, a label the counters can carry.
// Any bytes are safe to give it; nothing it calls throws past it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "report/report.h"

namespace tormel::collector {

// Where a body is at fault: one of the four keys, or the body as a whole
// (its syntax, its shape, an unknown key).
enum class reportField { body, deviceId, totalBytes, availableBytes, reportedAt };

// "body", "device_id", "total_bytes", "available_bytes" or "reported_at".
const char* fieldName(reportField field);

// Reports more than this far from the server's clock, on either side, are
// refused: an agent's clock that far off would misplace the report's day.
inline constexpr std::int64_t kReportClockWindowSeconds = 24 * 60 * 60;

// Bodies nest no deeper than this (the report's one object counts as 1);
// anything deeper stops the reading at once.
inline constexpr int kMaxReportDepth = 16;

struct reportFault {
  reportField field = reportField::body;
  // What is wrong, naming the key: "device_id: not 32 lower-case hex digits",
  // "unknown key: foo", "missing key: reported_at", "body: not a JSON object".
  // Valid UTF-8, and a key quoted from the body is cut to 64 bytes.
  std::string text;

  bool operator==(const reportFault&) const = default;
};

// A decoded report, or the fault that stopped it.
class [[nodiscard]] decodedReport {
 public:
  decodedReport(ramReport report) : state_(std::move(report)) {}
  decodedReport(reportFault fault) : state_(std::move(fault)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const ramReport& value() const { return std::get<0>(state_); }
  const ramReport& operator*() const { return value(); }
  const ramReport* operator->() const { return &value(); }
  const reportFault& fault() const { return std::get<1>(state_); }

 private:
  std::variant<ramReport, reportFault> state_;
};

// Decodes the body of POST /api/ram/report against the server's clock
// (seconds since the epoch, UTC):
// - one JSON object, UTF-8 without a byte order mark, white space only
//   around it, with exactly the keys device_id, total_bytes,
//   available_bytes and reported_at, each once, in any order;
// - device_id 32 lower-case hex digits;
// - the two numbers plain unsigned 64-bit integers (no sign, fraction or
//   exponent, so 1.0 and 1e3 are refused), total_bytes > 0 and
//   available_bytes <= total_bytes;
// - reported_at of the form 2026-01-02T03:04:05Z naming a real instant
//   within kReportClockWindowSeconds of nowSeconds.
// A syntax error anywhere outranks every other fault; then the first fault
// in document order; then the first missing key (in the order above); then
// available_bytes above total_bytes.
decodedReport decodeReport(std::string_view body, std::int64_t nowSeconds);

}  // namespace tormel::collector
