#include "report/decode.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"
#include "report/report_time.h"

namespace tormel::collector {

namespace {

using saxJson = nlohmann::json;

constexpr std::size_t kDeviceIdLength = 32;
// A key the body names but the report has no place for is quoted this far.
constexpr std::size_t kQuotedKeyLimit = 64;
// nlohmann's id for a number beyond the range of a double.
constexpr int kNumberOverflowId = 406;

constexpr std::array<reportField, 4> kKeys = {reportField::deviceId, reportField::totalBytes,
                                              reportField::availableBytes, reportField::reportedAt};

std::optional<reportField> fieldOfKey(std::string_view key) {
  for (reportField field : kKeys) {
    if (key == fieldName(field)) {
      return field;
    }
  }
  return std::nullopt;
}

std::size_t keyIndex(reportField field) {
  return static_cast<std::size_t>(field) - 1;
}

bool isNumberField(reportField field) {
  return field == reportField::totalBytes || field == reportField::availableBytes;
}

reportFault faultOf(reportField field, std::string_view what) {
  return {field, fmt::format("{}: {}", fieldName(field), what)};
}

reportFault bodyFault(std::string_view what) {
  return faultOf(reportField::body, what);
}

// Where the first byte that is not part of well-formed UTF-8 lies (no
// overlong forms, no surrogates, nothing past U+10FFFF), or nothing.
std::optional<std::size_t> firstInvalidUtf8(std::string_view s) {
  auto at = [&](std::size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  auto within = [](unsigned byte, unsigned low, unsigned high) {
    return byte >= low && byte <= high;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned lead = at(i);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (within(lead, 0xC2, 0xDF)) {
      length = within(at(i + 1), 0x80, 0xBF) ? 2 : 0;
    } else if (within(lead, 0xE0, 0xEF)) {
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      length = within(at(i + 1), low, high) && within(at(i + 2), 0x80, 0xBF) ? 3 : 0;
    } else if (within(lead, 0xF0, 0xF4)) {
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      length = within(at(i + 1), low, high) && within(at(i + 2), 0x80, 0xBF) &&
                       within(at(i + 3), 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    if (length == 0) {
      return i;
    }
    i += length;
  }
  return std::nullopt;
}

// What keeps a number's text from being a plain unsigned 64-bit integer.
const char* kindOfNumberText(const std::string& text) {
  if (text.find_first_of(".eE") != std::string::npos) {
    return "not an integer";
  }
  if (!text.empty() && text.front() == '-') {
    return "negative";
  }
  return "larger than 18446744073709551615";
}

// Receives the parser's events. A fault of meaning is kept and the parse
// goes on, so that a syntax error anywhere is the one reported; the first
// fault of meaning in document order wins over later ones.
class reportReader {
 public:
  reportReader(std::string_view body, std::int64_t nowSeconds) : body_(body), now_(nowSeconds) {}

  bool null() { return other("null"); }
  bool boolean(bool) { return other("a boolean"); }
  bool number_integer(saxJson::number_integer_t value) {
    // The parser gives a signed integer only to a number with a minus sign.
    if (auto field = member()) {
      if (isNumberField(*field)) {
        keep(faultOf(*field, value < 0 ? "negative" : "has a minus sign"));
        lastWasZeroOf_ = value == 0 ? field : std::nullopt;
        return true;
      }
    }
    return other("a number");
  }
  bool number_unsigned(saxJson::number_unsigned_t value) {
    if (auto field = member()) {
      if (isNumberField(*field)) {
        takeNumber(*field, value);
        lastWasZeroOf_ = value == 0 ? field : std::nullopt;
        return true;
      }
    }
    return other("a number");
  }
  bool number_float(saxJson::number_float_t, const std::string& text) {
    if (auto field = member()) {
      if (isNumberField(*field)) {
        keep(faultOf(*field, kindOfNumberText(text)));
        return true;
      }
    }
    return other("a number");
  }
  bool string(std::string& value) {
    if (auto field = member()) {
      if (*field == reportField::deviceId) {
        takeDeviceId(value);
        return true;
      }
      if (*field == reportField::reportedAt) {
        takeReportedAt(value);
        return true;
      }
    }
    return other("a string");
  }
  bool binary(saxJson::binary_t&) { return other("binary"); }

  bool start_object(std::size_t) { return open("an object"); }
  bool start_array(std::size_t) { return open("an array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    current_.reset();
    lastWasZeroOf_.reset();
    if (depth_ != 1 || !inTopObject_) {
      return true;
    }
    const std::optional<reportField> field = fieldOfKey(name);
    if (!field) {
      keep({reportField::body, "unknown key: " + text::clipped(name, kQuotedKeyLimit)});
      return true;
    }
    if (seen_[keyIndex(*field)]) {
      keep({*field, fmt::format("duplicate key: {}", fieldName(*field))});
      return true;
    }
    seen_[keyIndex(*field)] = true;
    current_ = field;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) {
    if (error.id == kNumberOverflowId && !closedTop_) {
      // A number too large for the parser at all is a fault of that
      // number, though the text after it goes unread.
      if (auto field = member(); field && isNumberField(*field)) {
        keep(faultOf(*field, kindOfNumberText(lastToken)));
      } else {
        other("a number");
      }
      if (!fault_) {
        fault_ = bodyFault(fmt::format("not valid JSON at byte {}", position));
      }
      return false;
    }
    syntax_ = syntaxFault(position, lastToken);
    return false;
  }

  // Called once the parse is over.
  std::optional<reportFault> verdict() const {
    if (syntax_) {
      return syntax_;
    }
    if (fault_) {
      return fault_;
    }
    for (reportField field : kKeys) {
      if (!seen_[keyIndex(field)]) {
        return reportFault{field, fmt::format("missing key: {}", fieldName(field))};
      }
    }
    if (report_.availableBytes > report_.totalBytes) {
      return faultOf(reportField::availableBytes, "greater than total_bytes");
    }
    return std::nullopt;
  }

  const ramReport& report() const { return report_; }

 private:
  // The key whose value the parser is on, when that value is a member of
  // the report's object.
  std::optional<reportField> member() const {
    return depth_ == 1 && inTopObject_ ? current_ : std::nullopt;
  }

  void keep(reportFault fault) {
    if (!fault_) {
      fault_ = std::move(fault);
    }
  }

  bool other(const char* kind) {
    lastWasZeroOf_.reset();
    if (depth_ == 0) {
      keep(bodyFault("not a JSON object"));
    } else if (auto field = member()) {
      const char* wanted = isNumberField(*field) ? "a number" : "a string";
      keep(faultOf(*field, fmt::format("{}, not {}", kind, wanted)));
    }
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0) {
      inTopObject_ = std::string_view(kind) == "an object";
      if (!inTopObject_) {
        keep(bodyFault("not a JSON object"));
      }
    } else {
      other(kind);
    }
    if (++depth_ > kMaxReportDepth) {
      // Deeper than any report: stop here rather than walk the rest.
      syntax_ = bodyFault(fmt::format("nested deeper than {} levels", kMaxReportDepth));
      return false;
    }
    current_.reset();
    return true;
  }

  bool close() {
    --depth_;
    current_.reset();
    lastWasZeroOf_.reset();
    if (depth_ == 0) {
      closedTop_ = true;
    }
    return true;
  }

  void takeNumber(reportField field, std::uint64_t value) {
    if (field == reportField::totalBytes) {
      if (value == 0) {
        keep(faultOf(field, "must be greater than 0"));
      }
      report_.totalBytes = value;
    } else {
      report_.availableBytes = value;
    }
  }

  void takeDeviceId(std::string& value) {
    lastWasZeroOf_.reset();
    if (value.size() != kDeviceIdLength || !text::isHex(value, text::hexLetters::lowerOnly)) {
      keep(faultOf(reportField::deviceId, "not 32 lower-case hex digits"));
      return;
    }
    report_.deviceId = std::move(value);
  }

  void takeReportedAt(std::string& value) {
    lastWasZeroOf_.reset();
    const reportField field = reportField::reportedAt;
    if (!hasReportTimeForm(value)) {
      keep(faultOf(field, "not of the form 2026-01-02T03:04:05Z"));
      return;
    }
    const std::optional<std::int64_t> seconds = parseReportTime(value);
    if (!seconds) {
      keep(faultOf(field, "not a real date and time"));
      return;
    }
    // Both differences in unsigned arithmetic: exact for any clock value.
    const auto at = static_cast<std::uint64_t>(*seconds);
    const auto now = static_cast<std::uint64_t>(now_);
    const auto window = static_cast<std::uint64_t>(kReportClockWindowSeconds);
    if (*seconds < now_ && now - at > window) {
      keep(faultOf(field, "more than 24 hours before the server's clock"));
      return;
    }
    if (*seconds > now_ && at - now > window) {
      keep(faultOf(field, "more than 24 hours after the server's clock"));
      return;
    }
    report_.reportedAt = std::move(value);
    report_.reportedAtSeconds = *seconds;
  }

  // The fault for a syntax error that the parser met at position (the
  // count of bytes it had read) on lastToken.
  reportFault syntaxFault(std::size_t position, const std::string& lastToken) const {
    if (closedTop_) {
      return bodyFault(fmt::format("text after the JSON object at byte {}", position));
    }
    // "01": the parser reads a 0, then a second number right after it.
    const bool digitToken =
        !lastToken.empty() && lastToken.front() >= '0' && lastToken.front() <= '9';
    if (lastWasZeroOf_ && digitToken && position >= lastToken.size() + 1 &&
        position <= body_.size()) {
      const std::size_t start = position - lastToken.size();
      if (body_[start - 1] == '0') {
        return faultOf(*lastWasZeroOf_, "leading zero");
      }
    }
    return bodyFault(fmt::format("not valid JSON at byte {}", position));
  }

  std::string_view body_;
  std::int64_t now_;
  ramReport report_;
  std::array<bool, kKeys.size()> seen_{};
  std::optional<reportField> current_;
  std::optional<reportField> lastWasZeroOf_;
  int depth_ = 0;
  bool inTopObject_ = false;
  bool closedTop_ = false;
  std::optional<reportFault> fault_;
  std::optional<reportFault> syntax_;
};

bool onlyJsonSpace(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

const char* fieldName(reportField field) {
  switch (field) {
    case reportField::deviceId:
      return "device_id";
    case reportField::totalBytes:
      return "total_bytes";
    case reportField::availableBytes:
      return "available_bytes";
    case reportField::reportedAt:
      return "reported_at";
    case reportField::body:
      break;
  }
  return "body";
}

decodedReport decodeReport(std::string_view body, std::int64_t nowSeconds) {
  if (onlyJsonSpace(body)) {
    return bodyFault("empty");
  }
  // The parser would skip a byte order mark; in JSON it is a stray character.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return bodyFault("starts with a byte order mark");
  }
  if (const auto bad = firstInvalidUtf8(body)) {
    return bodyFault(fmt::format("not valid UTF-8 at byte {}", *bad + 1));
  }
  // The parser takes a NUL byte for the end of the text; JSON has no place
  // for one outside a string, nor unescaped inside.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return bodyFault(fmt::format("not valid JSON at byte {}", nul + 1));
  }
  reportReader reader(body, nowSeconds);
  try {
    saxJson::sax_parse(body, &reader, saxJson::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    return bodyFault("could not be decoded");
  }
  if (std::optional<reportFault> fault = reader.verdict()) {
    return std::move(*fault);
  }
  return reader.report();
}

}  // namespace tormel::collector
