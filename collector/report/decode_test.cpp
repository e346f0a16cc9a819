/*
 * Checks decodeReport against tables of bodies, each paired with the exact fault or the exact
 * report it must give. The bodies start from one good body kept as key and raw value pairs; small
 * helpers swap, drop or append members and join them as plain text, so a body can be broken in
 * ways a JSON writer would not allow. Both tables run against the fixed clock kNow, so the results
 * do not depend on the day of the run. Some expected texts hold byte positions counted in the good
 * body, so a change to its members moves them.
 */
#include "report/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "report/encode.h"
#include "report/report_time.h"

namespace tormel::collector {
namespace {

// The server's clock in every case: 2026-01-02T03:04:05Z.
constexpr std::int64_t kNow = 1'767'323'045;
// Written out instead of taken from kReportClockWindowSeconds, so a change to that constant makes
// the cases at the window's edges fail.
constexpr std::int64_t kDay = 86'400;

// The same digits stand in goodMembers as JSON text; report() expects these, so the two must
// change together.
constexpr std::string_view kDeviceId = "0123456789abcdef0123456789abcdef";

// Neither part is escaped or checked on its way into a body, so raw can hold text that is no JSON
// value at all, such as +5 or 0x10.
struct member {
  std::string key;
  std::string raw;  // the value's JSON text, as it stands in the body
};

// The order and the lengths here fix the byte positions in the expected texts. The brace is byte
// 1, "device_id" with its quotes takes bytes 2 to 12 and the colon 13, so the first value starts
// at byte 14. It is 34 bytes long, which puts the value of total_bytes at 63 and, after its 11
// digits, that of available_bytes at 93.
std::vector<member> goodMembers() {
  return {{"device_id", "\"0123456789abcdef0123456789abcdef\""},
          {"total_bytes", "16777216000"},
          {"available_bytes", "8388608000"},
          {"reported_at", "\"2026-01-02T03:04:05Z\""}};
}

std::string join(const std::vector<member>& members) {
  std::string out = "{";
  for (const member& m : members) {
    if (out.size() > 1) {
      out += ",";
    }
    out += "\"" + m.key + "\":" + m.raw;
  }
  return out + "}";
}

const std::string kGood = join(goodMembers());

// The good body with members' values replaced by raw text.
std::string with(const std::vector<member>& replaced) {
  std::vector<member> members = goodMembers();
  for (member& m : members) {
    for (const member& r : replaced) {
      // A key in the list that matches no member changes nothing and gives no error. A mistyped
      // key in a bad case therefore shows up as the good body being accepted.
      if (m.key == r.key) {
        m.raw = r.raw;
      }
    }
  }
  return join(members);
}

std::string with(std::string_view key, std::string_view raw) {
  return with({{std::string(key), std::string(raw)}});
}

// Adds the quotes and escapes nothing: a control character, a quote or a backslash reaches the
// body raw. The case of a NUL inside a string depends on this.
std::string inQuotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string at(std::int64_t seconds) {
  return inQuotes(formatReportTime(seconds).value());
}

std::string without(std::string_view key) {
  std::vector<member> members = goodMembers();
  std::erase_if(members, [&](const member& m) { return m.key == key; });
  return join(members);
}

std::string plus(std::string_view rawMember) {
  std::string body = kGood;
  // Goes in just before the closing brace, with a comma in front, whatever the text. That allows a
  // second device_id, and an empty text leaves a trailing comma: the brace then stands at index
  // kGood.size(), which is the byte that case names.
  body.insert(body.size() - 1, "," + std::string(rawMember));
  return body;
}

std::string nested(int depth) {
  // The arrays sit inside the report's object, which counts as one level itself. With
  // kMaxReportDepth at 16, nested(15) reaches exactly 16 levels and fails only as an array in
  // place of a number, while nested(16) reaches 17 and is refused for its depth.
  return with("total_bytes", std::string(depth, '[') + std::string(depth, ']'));
}

// 1-based position, as the faults count bytes.
std::string byteOf(std::size_t index) {
  // The index is 0-based, as find() and size() give it. Passing a body's size thus names the byte
  // one past its end, where a truncated body fails.
  return std::to_string(index + 1);
}

struct badBody {
  std::string name;
  std::string body;
  reportField field;
  std::string text;
};

// The expected text is compared in full, so a reworded fault needs its case changed too. The last
// cases hold more than one fault and fix the ranking: in one, available_bytes is above total_bytes
// and reported_at is absent, and the missing key is the one named.
TEST(DecodeReport, RefusesEveryBadBodyNamingItsKey) {
  const std::string truncated = kGood.substr(0, kGood.size() - 1);
  // The 0xff takes the place of the last digit; such a byte occurs nowhere in UTF-8, so the fault
  // concerns the encoding and not the digits of device_id.
  const std::string badUtf8 = with("device_id", "\"0123456789abcdef0123456789abcde\xff\"");
  // 0xC0 0xAF is a two-byte spelling of the slash, which UTF-8 forbids because the slash has a
  // one-byte form. The position named is that of the first of the two bytes.
  const std::string overlong = plus("\"\xC0\xAF\":1");
  // Past the 64-byte limit for a quoted key: the expected text keeps 64 of the 100 letters and
  // adds an ellipsis, whose three bytes come on top of the 64.
  const std::string longKey(100, 'k');
  // Plain positions follow from goodMembers. In the lone surrogate case the quote is byte 14 and
  // the escape bytes 15 to 20, so the fault is at 21, where a second escape should begin. For 0 1
  // the zero is byte 93, the space 94 and the stray digit 95. A number with a leading zero, though
  // not valid JSON, is still blamed on its key. Text after the object is named by its first byte,
  // except 1e999, which is named by its last: the space is at index kGood.size() and the final 9
  // five further on.
  const badBody cases[] = {
      // The body as a whole.
      {"empty", "", reportField::body, "body: empty"},
      {"only white space", " \t\r\n", reportField::body, "body: empty"},
      {"null", "null", reportField::body, "body: not a JSON object"},
      {"array", "[" + kGood + "]", reportField::body, "body: not a JSON object"},
      {"string", "\"text\"", reportField::body, "body: not a JSON object"},
      {"number", "42", reportField::body, "body: not a JSON object"},
      {"byte order mark", "\xEF\xBB\xBF" + kGood, reportField::body,
       "body: starts with a byte order mark"},
      {"invalid UTF-8", badUtf8, reportField::body,
       "body: not valid UTF-8 at byte " + byteOf(badUtf8.find('\xff'))},
      {"overlong UTF-8", overlong, reportField::body,
       "body: not valid UTF-8 at byte " + byteOf(overlong.find('\xC0'))},
      {"unpaired surrogate escape", with("device_id", R"("\ud800")"), reportField::body,
       "body: not valid JSON at byte 21"},
      {"truncated", truncated, reportField::body,
       "body: not valid JSON at byte " + byteOf(truncated.size())},
      {"trailing garbage", kGood + "x", reportField::body,
       "body: text after the JSON object at byte " + byteOf(kGood.size())},
      {"second object", kGood + " {}", reportField::body,
       "body: text after the JSON object at byte " + byteOf(kGood.size() + 1)},
      {"NUL after the object", kGood + std::string(1, '\0'), reportField::body,
       "body: not valid JSON at byte " + byteOf(kGood.size())},
      {"NUL inside a string", with("device_id", inQuotes(std::string(1, '\0'))), reportField::body,
       "body: not valid JSON at byte 15"},
      {"trailing comma", plus(""), reportField::body,
       "body: not valid JSON at byte " + byteOf(kGood.size())},
      {"single quotes", with("device_id", "'0123456789abcdef0123456789abcdef'"), reportField::body,
       "body: not valid JSON at byte 14"},
      {"comment", "/* */" + kGood, reportField::body, "body: not valid JSON at byte 1"},
      {"nesting at the bound", nested(kMaxReportDepth - 1), reportField::totalBytes,
       "total_bytes: an array, not a number"},
      {"nesting past the bound", nested(kMaxReportDepth), reportField::body,
       "body: nested deeper than 16 levels"},
      {"deep nesting", nested(100'000), reportField::body, "body: nested deeper than 16 levels"},
      // Types.
      {"device_id null", with("device_id", "null"), reportField::deviceId,
       "device_id: null, not a string"},
      {"device_id number", with("device_id", "5"), reportField::deviceId,
       "device_id: a number, not a string"},
      {"device_id negative number", with("device_id", "-5"), reportField::deviceId,
       "device_id: a number, not a string"},
      {"total_bytes string", with("total_bytes", "\"1024\""), reportField::totalBytes,
       "total_bytes: a string, not a number"},
      {"total_bytes boolean", with("total_bytes", "true"), reportField::totalBytes,
       "total_bytes: a boolean, not a number"},
      {"available_bytes null", with("available_bytes", "null"), reportField::availableBytes,
       "available_bytes: null, not a number"},
      {"available_bytes array", with("available_bytes", "[1]"), reportField::availableBytes,
       "available_bytes: an array, not a number"},
      {"reported_at object", with("reported_at", "{}"), reportField::reportedAt,
       "reported_at: an object, not a string"},
      {"reported_at number", with("reported_at", "1767323045"), reportField::reportedAt,
       "reported_at: a number, not a string"},
      // Keys.
      {"duplicate key", plus(R"("device_id":"0123456789abcdef0123456789abcdef")"),
       reportField::deviceId, "duplicate key: device_id"},
      {"duplicate number", plus(R"("total_bytes":16777216000)"), reportField::totalBytes,
       "duplicate key: total_bytes"},
      {"extra key", plus(R"("foo":1)"), reportField::body, "unknown key: foo"},
      {"key of another case", plus(R"("Device_ID":"x")"), reportField::body,
       "unknown key: Device_ID"},
      {"long unknown key", plus(inQuotes(longKey) + ":1"), reportField::body,
       "unknown key: " + longKey.substr(0, 64) + "\xE2\x80\xA6"},
      {"empty object", "{}", reportField::deviceId, "missing key: device_id"},
      {"missing reported_at", without("reported_at"), reportField::reportedAt,
       "missing key: reported_at"},
      {"missing total_bytes", without("total_bytes"), reportField::totalBytes,
       "missing key: total_bytes"},
      // device_id's digits.
      {"upper-case hex", with("device_id", inQuotes("0123456789ABCDEF0123456789abcdef")),
       reportField::deviceId, "device_id: not 32 lower-case hex digits"},
      {"31 digits", with("device_id", inQuotes(kDeviceId.substr(1))), reportField::deviceId,
       "device_id: not 32 lower-case hex digits"},
      {"33 digits", with("device_id", inQuotes(std::string(kDeviceId) + "0")),
       reportField::deviceId, "device_id: not 32 lower-case hex digits"},
      {"non-hex", with("device_id", inQuotes("0123456789abcdef0123456789abcdeg")),
       reportField::deviceId, "device_id: not 32 lower-case hex digits"},
      {"empty device_id", with("device_id", "\"\""), reportField::deviceId,
       "device_id: not 32 lower-case hex digits"},
      // Numbers.
      {"negative", with("total_bytes", "-5"), reportField::totalBytes, "total_bytes: negative"},
      {"minus zero", with("available_bytes", "-0"), reportField::availableBytes,
       "available_bytes: has a minus sign"},
      {"below the signed range", with("total_bytes", "-9223372036854775809"),
       reportField::totalBytes, "total_bytes: negative"},
      {"fraction", with("total_bytes", "1.5"), reportField::totalBytes,
       "total_bytes: not an integer"},
      {"whole fraction", with("total_bytes", "1.0"), reportField::totalBytes,
       "total_bytes: not an integer"},
      {"exponent", with("available_bytes", "1e3"), reportField::availableBytes,
       "available_bytes: not an integer"},
      {"exponent past a double", with("total_bytes", "1e999"), reportField::totalBytes,
       "total_bytes: not an integer"},
      {"device_id past a double", with("device_id", "1e999"), reportField::deviceId,
       "device_id: a number, not a string"},
      {"a number past a double after the object", kGood + " 1e999", reportField::body,
       "body: text after the JSON object at byte " + byteOf(kGood.size() + 5)},
      {"2^64", with("total_bytes", "18446744073709551616"), reportField::totalBytes,
       "total_bytes: larger than 18446744073709551615"},
      {"digits past a double", with("total_bytes", std::string(400, '9')), reportField::totalBytes,
       "total_bytes: larger than 18446744073709551615"},
      {"leading zero", with("total_bytes", "01"), reportField::totalBytes,
       "total_bytes: leading zero"},
      {"two zeros", with("available_bytes", "00"), reportField::availableBytes,
       "available_bytes: leading zero"},
      {"minus and leading zero", with("available_bytes", "-01"), reportField::availableBytes,
       "available_bytes: leading zero"},
      {"zero then a number", with("available_bytes", "0 1"), reportField::body,
       "body: not valid JSON at byte 95"},
      {"plus sign", with("total_bytes", "+5"), reportField::body,
       "body: not valid JSON at byte 63"},
      {"hex number", with("total_bytes", "0x10"), reportField::body,
       "body: not valid JSON at byte 64"},
      {"total 0", with("total_bytes", "0"), reportField::totalBytes,
       "total_bytes: must be greater than 0"},
      {"available above total", with("available_bytes", "16777216001"), reportField::availableBytes,
       "available_bytes: greater than total_bytes"},
      // reported_at.
      {"February 30", with("reported_at", inQuotes("2026-02-30T00:00:00Z")),
       reportField::reportedAt, "reported_at: not a real date and time"},
      {"2023-02-29", with("reported_at", inQuotes("2023-02-29T12:00:00Z")), reportField::reportedAt,
       "reported_at: not a real date and time"},
      {"24:00:00", with("reported_at", inQuotes("2026-01-02T24:00:00Z")), reportField::reportedAt,
       "reported_at: not a real date and time"},
      {"second 60", with("reported_at", inQuotes("2026-01-02T03:04:60Z")), reportField::reportedAt,
       "reported_at: not a real date and time"},
      {"month 13", with("reported_at", inQuotes("2026-13-02T03:04:05Z")), reportField::reportedAt,
       "reported_at: not a real date and time"},
      {"missing Z", with("reported_at", inQuotes("2026-01-02T03:04:05")), reportField::reportedAt,
       "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"offset form", with("reported_at", inQuotes("2026-01-02T03:04:05+00:00")),
       reportField::reportedAt, "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"lower-case t", with("reported_at", inQuotes("2026-01-02t03:04:05Z")),
       reportField::reportedAt, "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"lower-case z", with("reported_at", inQuotes("2026-01-02T03:04:05z")),
       reportField::reportedAt, "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"21 characters", with("reported_at", inQuotes("2026-01-02T03:04:05ZZ")),
       reportField::reportedAt, "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"fraction of a second", with("reported_at", inQuotes("2026-01-02T03:04:05.0Z")),
       reportField::reportedAt, "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"space for T", with("reported_at", inQuotes("2026-01-02 03:04:05Z")),
       reportField::reportedAt, "reported_at: not of the form 2026-01-02T03:04:05Z"},
      {"24 h + 1 s in the past", with("reported_at", at(kNow - kDay - 1)), reportField::reportedAt,
       "reported_at: more than 24 hours before the server's clock"},
      {"24 h + 1 s in the future", with("reported_at", at(kNow + kDay + 1)),
       reportField::reportedAt, "reported_at: more than 24 hours after the server's clock"},
      {"years in the past", with("reported_at", inQuotes("0000-01-01T00:00:00Z")),
       reportField::reportedAt, "reported_at: more than 24 hours before the server's clock"},
      // Which fault counts when there are several.
      {"first fault in document order", with("device_id", "1").insert(1, R"("total_bytes":0,)"),
       reportField::totalBytes, "total_bytes: must be greater than 0"},
      {"syntax outranks meaning", R"({"foo":1,"device_id":5,)", reportField::body,
       "body: not valid JSON at byte 24"},
      {"a fault of meaning outranks a missing key", R"({"device_id":"x"})", reportField::deviceId,
       "device_id: not 32 lower-case hex digits"},
      {"a missing key outranks the numbers' order",
       join({goodMembers()[0], goodMembers()[1], {"available_bytes", "99999999999"}}),
       reportField::reportedAt, "missing key: reported_at"},
  };
  for (const badBody& c : cases) {
    SCOPED_TRACE(c.name);
    const decodedReport got = decodeReport(c.body, kNow);
    // Stops the whole test at the first body wrongly accepted, because fault() on a decoded report
    // would throw std::bad_variant_access; the trace above names the case.
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.fault().text, c.text);
    EXPECT_EQ(got.fault().field, c.field) << fieldName(got.fault().field);
  }
}

struct goodBody {
  std::string name;
  std::string body;
  ramReport want;
};

// The text and the seconds of the report time come from the same when, so the expected report
// cannot disagree with itself.
ramReport report(std::uint64_t total, std::uint64_t available, std::int64_t when) {
  return {std::string(kDeviceId), total, available, formatReportTime(when).value(), when};
}

TEST(DecodeReport, TakesWhatTheAgentMaySend) {
  const ramReport usual = report(16'777'216'000, 8'388'608'000, kNow);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<member> reversed = goodMembers();
  std::reverse(reversed.begin(), reversed.end());
  const goodBody cases[] = {
      {"the agent's own form", kGood, usual},
      {"keys in reverse", join(reversed), usual},
      {"another order",
       R"({"reported_at":"2026-01-02T03:04:05Z","total_bytes":16777216000,)"
       R"("device_id":"0123456789abcdef0123456789abcdef","available_bytes":8388608000})",
       usual},
      {"white space everywhere",
       " \r\n\t{ \"device_id\" :\t\"0123456789abcdef0123456789abcdef\" ,\n \"total_bytes\"\r\n: "
       "16777216000 , \"available_bytes\":8388608000,\"reported_at\": \"2026-01-02T03:04:05Z\"\n}"
       "\n\t ",
       usual},
      {"escapes that spell the same text",
       R"({"device\u005fid":"\u0030123456789abcdef0123456789abcdef","total_bytes":16777216000,)"
       R"("available_bytes":8388608000,"reported_at":"2026-01-02T03:04:05\u005a"})",
       usual},
      {"exactly 24 h in the past", with("reported_at", at(kNow - kDay)),
       report(16'777'216'000, 8'388'608'000, kNow - kDay)},
      {"exactly 24 h in the future", with("reported_at", at(kNow + kDay)),
       report(16'777'216'000, 8'388'608'000, kNow + kDay)},
      {"largest numbers",
       with({{"total_bytes", "18446744073709551615"}, {"available_bytes", "18446744073709551615"}}),
       report(kMax, kMax, kNow)},
      {"available equals total", with("available_bytes", "16777216000"),
       report(16'777'216'000, 16'777'216'000, kNow)},
      {"nothing available", with("available_bytes", "0"), report(16'777'216'000, 0, kNow)},
      {"smallest total", with({{"total_bytes", "1"}, {"available_bytes", "1"}}),
       report(1, 1, kNow)},
  };
  for (const goodBody& c : cases) {
    SCOPED_TRACE(c.name);
    const decodedReport got = decodeReport(c.body, kNow);
    // fault() is evaluated only when the assertion fails, since gtest streams the message on that
    // path alone; on a decoded report it would throw.
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.fault().text;
    EXPECT_EQ(*got, c.want);
    // Whatever spelling came in, the canonical body is the agent's.
    const std::string canonical = encodeReport(*got);
    // Closes the loop with encodeReport: its output must pass the strict reader and give an equal
    // report. If it were refused, value() would throw std::bad_variant_access and fail the test.
    EXPECT_EQ(decodeReport(canonical, kNow).value(), c.want);
  }
}

// A leap day decodes, and the server's clock decides the window, not a
// fixed year.
TEST(DecodeReport, WindowFollowsTheClock) {
  const std::int64_t leapDay = parseReportTime("2024-02-29T23:59:59Z").value();
  const std::string body = with("reported_at", "\"2024-02-29T23:59:59Z\"");
  // The same body is taken with the clock exactly 86400 seconds later or earlier, and refused with
  // the clock one second further ahead.
  EXPECT_TRUE(decodeReport(body, leapDay + kDay).ok());
  EXPECT_TRUE(decodeReport(body, leapDay - kDay).ok());
  EXPECT_FALSE(decodeReport(body, leapDay + kDay + 1).ok());
  EXPECT_FALSE(decodeReport(body, kNow).ok());
  // Clocks at the ends of the range do not wrap the arithmetic around.
  for (std::int64_t clock : {std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), std::int64_t{0}}) {
    // At the ends of the range plain arithmetic can overflow a signed 64-bit integer: the largest
    // value plus 86400 has no representation. The fault must still be the one for reported_at.
    const decodedReport got = decodeReport(body, clock);
    ASSERT_FALSE(got.ok()) << clock;
    EXPECT_EQ(got.fault().field, reportField::reportedAt);
  }
}

TEST(DecodeReport, FieldNamesAreTheKeys) {
  // Compared as text, since fieldName returns a C string and EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(fieldName(reportField::body), "body");
  EXPECT_STREQ(fieldName(reportField::deviceId), "device_id");
  EXPECT_STREQ(fieldName(reportField::totalBytes), "total_bytes");
  EXPECT_STREQ(fieldName(reportField::availableBytes), "available_bytes");
  EXPECT_STREQ(fieldName(reportField::reportedAt), "reported_at");
}

}  // namespace
}  // namespace tormel::collector
