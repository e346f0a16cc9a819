// The collector's report decoder on arbitrary bodies: nothing it is given
// crashes it; a refusal names one of the keys or the body in a text that
// quotes as JSON; whatever it takes is JSON that nlohmann's document parser
// reads to the same report, re-encodes canonically and decodes again to
// the same report.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "report/decode.h"
#include "report/encode.h"
#include "report/report_time.h"

namespace {

using namespace tormel::collector;

// The clock every input is judged against: 2026-01-02T03:04:05Z, the time
// the seeds carry.
constexpr std::int64_t kNow = 1'767'323'045;

[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "collector_report_fuzz.cpp:%d: fuzz check failed: %s\n", line, what);
  std::abort();
}

#define CHECK(condition) ((condition) ? (void)0 : fail(#condition, __LINE__))

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void checkFault(const reportFault& fault) {
  const std::string name = fieldName(fault.field);
  CHECK(startsWith(fault.text, name + ": ") || fault.text == "missing key: " + name ||
        fault.text == "duplicate key: " + name ||
        (fault.field == reportField::body && startsWith(fault.text, "unknown key: ")));
  // An unknown key is quoted at most 64 bytes and "…" long.
  CHECK(fault.text.size() <= 100);
  const auto answer = nlohmann::json::parse(encodeErrorBody(fault.text), nullptr, false);
  CHECK(answer.is_object() && answer.size() == 1);
  CHECK(answer["error"] == fault.text);
}

void checkReport(std::string_view body, const ramReport& report) {
  CHECK(report.deviceId.size() == 32);
  CHECK(report.deviceId.find_first_not_of("0123456789abcdef") == std::string::npos);
  CHECK(report.totalBytes > 0 && report.availableBytes <= report.totalBytes);
  CHECK(formatReportTime(report.reportedAtSeconds) == report.reportedAt);
  CHECK(report.reportedAtSeconds >= kNow - kReportClockWindowSeconds &&
        report.reportedAtSeconds <= kNow + kReportClockWindowSeconds);

  // A second reader agrees on every value.
  auto document = nlohmann::json::parse(body, nullptr, false);
  CHECK(document.is_object() && document.size() == 4);
  CHECK(document["device_id"] == report.deviceId);
  CHECK(document["total_bytes"].is_number_unsigned() &&
        document["total_bytes"].get<std::uint64_t>() == report.totalBytes);
  CHECK(document["available_bytes"].is_number_unsigned() &&
        document["available_bytes"].get<std::uint64_t>() == report.availableBytes);
  CHECK(document["reported_at"] == report.reportedAt);

  const std::string canonical = encodeReport(report);
  const decodedReport again = decodeReport(canonical, kNow);
  CHECK(again.ok());
  CHECK(*again == report);
  CHECK(encodeReport(*again) == canonical);
  CHECK(canonical.find_first_of(" \t\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const decodedReport decoded = decodeReport(body, kNow);
  if (!decoded) {
    checkFault(decoded.fault());
    return 0;
  }
  checkReport(body, *decoded);
  return 0;
}
