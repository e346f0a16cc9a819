#include "localstate/json_decode.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"

namespace tormel::localstate {

namespace {

using saxJson = nlohmann::json;

// The code unit of the four hex digits at pos, or -1.
int fourHex(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) {
    return -1;
  }
  int unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = text::hexDigitValue(s[i]);
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// Length of the well-formed UTF-8 sequence at i, or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t at) -> unsigned {
    return at < s.size() ? static_cast<unsigned char>(s[at]) : 0u;
  };
  auto tail = [&](std::size_t at) { return (byte(at) & 0xC0u) == 0x80u; };
  const unsigned lead = byte(i);
  if (lead >= 0xC2 && lead <= 0xDF) {
    return tail(i + 1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(i + 1);
    const bool secondOk = lead == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                          : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                         : tail(i + 1);
    return secondOk && tail(i + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(i + 1);
    const bool secondOk = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                          : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                         : tail(i + 1);
    return secondOk && tail(i + 2) && tail(i + 3) ? 4 : 0;
  }
  return 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The end of the JSON number that starts at i, or i when none starts there.
std::size_t numberEnd(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') {
    ++j;
  }
  if (j >= s.size() || !isDigit(s[j])) {
    return i;
  }
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && isDigit(s[j])) {
      ++j;
    }
  }
  if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
    j += 2;
    while (j < s.size() && isDigit(s[j])) {
      ++j;
    }
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
      ++k;
    }
    if (k < s.size() && isDigit(s[k])) {
      while (k < s.size() && isDigit(s[k])) {
        ++k;
      }
      j = k;
    }
  }
  return j;
}

struct preparedText {
  std::string text;
  bool nulOutsideStrings = false;
};

// Lenient readers take strings that the parser refuses as a whole: bytes
// that are not UTF-8 and unpaired UTF-16 surrogate escapes are read as
// U+FFFD. Rewrite them so that the parser sees those strings. The parser
// also refuses numbers beyond the range of a double; no field takes a number,
// so only their syntax counts and they become "0e0", or "-0e0" when they had
// a sign: neither joins with what follows into a longer valid number, and the
// sign stays, so a stray "-" before it is still an error ("--1e999"). Nothing
// else changes, so every syntax error stays one.
preparedText prepare(std::string_view s) {
  preparedText out;
  out.text.reserve(s.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '\0') {
        out.nulOutsideStrings = true;
      } else if (const std::size_t end = numberEnd(s, i); end > i) {
        const std::string_view number = s.substr(i, end - i);
        // strtod rather than from_chars: the latter pulls libm into the
        // executable's dynamic link for its rounding-mode calls.
        const std::string copy(number);
        if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
          out.text.append(number.front() == '-' ? "-0e0" : "0e0");
        } else {
          out.text.append(number);
        }
        i = end;
        continue;
      }
      out.text.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.text.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u') {
        const int unit = fourHex(s, i + 2);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const bool paired = unit <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' &&
                              s[i + 7] == 'u' && fourHex(s, i + 8) >= 0xDC00 &&
                              fourHex(s, i + 8) <= 0xDFFF;
          if (paired) {
            out.text.append(s.substr(i, 12));
            i += 12;
          } else {
            out.text.append("\\ufffd");
            i += 6;
          }
          continue;
        }
      }
      // Any other escape: copy the backslash and the next byte so that an
      // escaped quote does not end the string; the parser judges the rest.
      out.text.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.text.push_back(c);
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(s, i);
    if (length == 0) {
      out.text.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.text.append(s.substr(i, length));
      i += length;
    }
  }
  return out;
}

// ASCII letters fold to lower case; the two non-ASCII letters whose case
// folding reaches an ASCII letter (long s and the Kelvin sign) fold to it.
std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      folded.push_back('s');
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded.push_back('k');
      i += 2;
    } else {
      folded.push_back(text::asciiLower(key[i]));
    }
  }
  return folded;
}

std::string jsonQuoted(const std::string& text) {
  return saxJson(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Receives the parser's events. Faults of meaning (a wrong type, an unknown
// key) are kept and parsing goes on, so that a syntax error anywhere in the
// text is the one reported, as with a reader that checks the syntax first.
class objectReader {
 public:
  objectReader(std::span<const jsonField> fields, unknownKeys unknown)
      : fields_(fields), unknown_(unknown) {}

  bool null() { return scalar("null", nullptr, nullptr); }
  bool boolean(bool value) { return scalar("bool", nullptr, &value); }
  bool number_integer(saxJson::number_integer_t) { return scalar("number", nullptr, nullptr); }
  bool number_unsigned(saxJson::number_unsigned_t) { return scalar("number", nullptr, nullptr); }
  bool number_float(saxJson::number_float_t, const std::string&) {
    return scalar("number", nullptr, nullptr);
  }
  bool string(std::string& value) { return scalar("string", &value, nullptr); }
  bool binary(saxJson::binary_t&) { return scalar("binary", nullptr, nullptr); }

  bool start_object(std::size_t) { return open("object", container::object); }
  bool start_array(std::size_t) { return open("array", container::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1 || !inTopObject_) {
      return true;
    }
    member_ = find(name);
    if (member_ == nullptr && unknown_ == unknownKeys::reject) {
      keep("unknown field " + jsonQuoted(name));
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text.front() == '[') {
      const std::size_t end = text.find("] ");
      if (end != std::string::npos) {
        text.erase(0, end + 2);
      }
    }
    syntaxError_ = makeError(std::move(text));
    return false;
  }

  Status syntaxError() const { return syntaxError_; }
  Status result() const { return outcome_; }

 private:
  const jsonField* find(const std::string& name) const {
    for (const jsonField& field : fields_) {
      if (field.key == name) {
        return &field;
      }
    }
    const std::string folded = foldKey(name);
    for (const jsonField& field : fields_) {
      if (foldKey(field.key) == folded) {
        return &field;
      }
    }
    return nullptr;
  }

  void keep(std::string text) {
    if (outcome_.ok()) {
      outcome_ = makeError(std::move(text));
    }
  }

  // A value that is a member of the top object goes to its field.
  void assign(const char* kind, std::string* text, const bool* flag) {
    if (member_ == nullptr || std::string_view(kind) == "null") {
      return;
    }
    if (auto* target = std::get_if<std::string*>(&member_->target); target && text) {
      **target = std::move(*text);
      return;
    }
    if (auto* target = std::get_if<bool*>(&member_->target); target && flag) {
      **target = *flag;
      return;
    }
    const char* wanted = std::holds_alternative<bool*>(member_->target) ? "bool" : "string";
    keep(std::string("cannot decode ") + kind + " into field " +
         jsonQuoted(std::string(member_->key)) + " of type " + wanted);
  }

  bool scalar(const char* kind, std::string* text, const bool* flag) {
    if (depth_ == 0) {
      // A top-level null decodes to nothing.
      if (std::string_view(kind) != "null") {
        keep(std::string("cannot decode ") + kind + " into an object");
      }
    } else if (depth_ == 1 && inTopObject_) {
      assign(kind, text, flag);
    }
    return true;
  }

  enum class container { object, array };

  bool open(const char* kind, container opened) {
    if (depth_ == 0) {
      inTopObject_ = opened == container::object;
      if (!inTopObject_) {
        keep(std::string("cannot decode ") + kind + " into an object");
      }
    } else if (depth_ == 1 && inTopObject_) {
      assign(kind, nullptr, nullptr);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::span<const jsonField> fields_;
  unknownKeys unknown_;
  int depth_ = 0;
  bool inTopObject_ = false;
  const jsonField* member_ = nullptr;
  Status outcome_;  // the first fault found
  // The parser's own words replace this if it gives any.
  Status syntaxError_ = makeError("invalid JSON");
};

}  // namespace

Status decodeJSONObject(std::string_view text, std::span<const jsonField> fields,
                        unknownKeys unknown, trailingText trailing) {
  // The parser would skip a byte order mark; in JSON it is a stray character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return makeError("invalid character U+FEFF (byte order mark) at the beginning of the value");
  }
  const bool strict = trailing == trailingText::reject;
  preparedText prepared = prepare(text);
  objectReader reader(fields, unknown);
  bool parsed = false;
  try {
    parsed = saxJson::sax_parse(prepared.text, &reader, saxJson::input_format_t::json, strict);
  } catch (const std::exception& error) {
    return makeError(error.what());
  }
  if (!parsed) {
    return reader.syntaxError();
  }
  // The parser stops at a NUL byte as if the input ended there.
  if (strict && prepared.nulOutsideStrings) {
    return makeError("invalid character NUL after the value");
  }
  return reader.result();
}

}  // namespace tormel::localstate
