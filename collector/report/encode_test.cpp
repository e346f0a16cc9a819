/*
 * Compares the written JSON with expected texts byte for byte, then parses some of it back with
 * nlohmann::json to show that the escapes stand for the original text. The inputs run from an
 * ordinary report to strings no valid report holds, including controls, markup characters and
 * bytes that are not UTF-8.
 */
#include "report/encode.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace tormel::collector {
namespace {

TEST(EncodeReport, WritesTheAgentsBodyByteForByte) {
  const ramReport report{"0123456789abcdef0123456789abcdef", 16'777'216'000, 8'388'608'000,
                         "2026-01-02T03:04:05Z", 1'767'323'045};
  EXPECT_EQ(encodeReport(report),
            R"({"device_id":"0123456789abcdef0123456789abcdef","total_bytes":16777216000,)"
            R"("available_bytes":8388608000,"reported_at":"2026-01-02T03:04:05Z"})");

  // The seconds field is 0 and does not match the year 9999 in the text: only the text reaches the
  // body. The total is 2^64 - 1, which a signed or floating-point path would not print exactly.
  const ramReport largest{"ffffffffffffffffffffffffffffffff",
                          std::numeric_limits<std::uint64_t>::max(), 0, "9999-12-31T23:59:59Z", 0};
  EXPECT_EQ(encodeReport(largest),
            R"({"device_id":"ffffffffffffffffffffffffffffffff","total_bytes":18446744073709551615,)"
            R"("available_bytes":0,"reported_at":"9999-12-31T23:59:59Z"})");
}

// A record built elsewhere may hold any text; its body is still JSON.
TEST(EncodeReport, EscapesStringsThatAreNotAReports) {
  const ramReport odd{"<a>\"", 1, 1, "\\\n", 0};
  const std::string body = encodeReport(odd);
  EXPECT_EQ(body, R"({"device_id":"\u003ca\u003e\"","total_bytes":1,"available_bytes":1,)"
                  R"("reported_at":"\\\n"})");
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["device_id"], "<a>\"");
  EXPECT_EQ(parsed["reported_at"], "\\\n");
}

TEST(EncodeErrorBody, QuotesTheTextAsJSONInASCII) {
  // The emoji lies above U+FFFF, so it takes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, giving
  // 0xD800 + 0x3D and 0xDC00 + 0x200.
  const struct {
    std::string text;
    std::string body;
  } cases[] = {
      {"device_id: not 32 lower-case hex digits",
       "{\"error\":\"device_id: not 32 lower-case hex digits\"}\n"},
      {"unknown key: \"quoted\" \\ back", R"({"error":"unknown key: \"quoted\" \\ back"})"
                                          "\n"},
      {"unknown key: <script>&", R"({"error":"unknown key: \u003cscript\u003e\u0026"})"
                                 "\n"},
      {"unknown key: \x01\t\n", R"({"error":"unknown key: \u0001\t\n"})"
                                "\n"},
      {"unknown key: k\xC3\xA9y \xE2\x80\xA8 \xF0\x9F\x98\x80",
       R"({"error":"unknown key: k\u00e9y \u2028 \ud83d\ude00"})"
       "\n"},
      // Bytes that are not UTF-8 never reach the answer as they are.
      {"x\xFFy", R"({"error":"x\ufffdy"})"
                 "\n"},
      {"", "{\"error\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string body = encodeErrorBody(c.text);
    EXPECT_EQ(body, c.body) << c.text;
    for (char ch : body) {
      // Without the cast, a byte such as 0xC3 is negative where char is signed and would pass the
      // check.
      EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << body;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(encodeErrorBody("a\xC3\xA9<"))["error"], "a\xC3\xA9<");
}

}  // namespace
}  // namespace tormel::collector
