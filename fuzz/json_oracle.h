#pragma once

// A second reading of a settings text, by nlohmann's document parser, for
// the inputs both readers must agree on: valid JSON whose top-level keys are
// distinct even without regard to letter case. What the decoder alone
// accepts (bytes that are not UTF-8, unpaired surrogates, huge numbers) and
// what the document parser alone accepts (a byte order mark, a NUL that
// ends the text) is left out.

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tormel::fuzz {

// Key letters as the decoder compares them: ASCII case folded, and the
// two non-ASCII letters that fold to ASCII ones.
inline std::string folded(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct expectedField {
  std::string_view key;
  bool isText;
  std::optional<std::string> text;  // set when the document gives a text
  std::optional<bool> flag;         // set when the document gives a switch
};

// Fills the fields from the document, with the decoder's rules. Nothing
// when the input is not one both readers judge alike; else whether the
// decoder must succeed.
inline std::optional<bool> readDocument(const std::string& text, std::vector<expectedField>& fields,
                                        bool unknownFails) {
  if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  std::size_t topKeys = 0;
  const nlohmann::json::parser_callback_t countKeys =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
          ++topKeys;
        }
        return true;
      };
  const nlohmann::json document = nlohmann::json::parse(text, countKeys, false);
  if (document.is_discarded()) {
    return std::nullopt;
  }
  if (document.is_null()) {
    return true;
  }
  if (!document.is_object()) {
    return false;
  }
  if (topKeys != document.size()) {
    return std::nullopt;  // a repeated key: the document keeps only its last value
  }
  bool ok = true;
  for (auto& field : fields) {
    std::size_t matches = 0;
    for (const auto& [key, value] : document.items()) {
      if (folded(key) != folded(field.key)) {
        continue;
      }
      ++matches;
      if (value.is_null()) {
        continue;
      }
      if (field.isText && value.is_string()) {
        field.text = value.get<std::string>();
      } else if (!field.isText && value.is_boolean()) {
        field.flag = value.get<bool>();
      } else {
        ok = false;
      }
    }
    if (matches > 1) {
      return std::nullopt;  // which spelling counts depends on the order
    }
  }
  if (unknownFails) {
    for (const auto& [key, value] : document.items()) {
      bool known = false;
      for (const auto& field : fields) {
        known = known || folded(key) == folded(field.key);
      }
      ok = ok && known;
    }
  }
  return ok;
}

// JSON's grammar checked by hand, with two leniencies of the decoder: any
// bytes from 0x80 up inside strings, and numbers of any size. Gives where the
// value that starts at pos ends, or nothing when none does.
class syntaxCheck {
 public:
  explicit syntaxCheck(std::string_view text) : s_(text) {}

  std::optional<std::size_t> value(std::size_t pos) {
    pos = space(pos);
    if (pos >= s_.size()) {
      return std::nullopt;
    }
    switch (s_[pos]) {
      case '{':
        return container(pos + 1, '}', true);
      case '[':
        return container(pos + 1, ']', false);
      case '"':
        return string(pos);
      case 't':
        return literal(pos, "true");
      case 'f':
        return literal(pos, "false");
      case 'n':
        return literal(pos, "null");
      default:
        return number(pos);
    }
  }

  std::size_t space(std::size_t pos) const {
    while (pos < s_.size() &&
           (s_[pos] == ' ' || s_[pos] == '\t' || s_[pos] == '\n' || s_[pos] == '\r')) {
      ++pos;
    }
    return pos;
  }

 private:
  std::optional<std::size_t> container(std::size_t pos, char close, bool object) {
    pos = space(pos);
    if (pos < s_.size() && s_[pos] == close) {
      return pos + 1;
    }
    while (true) {
      if (object) {
        pos = space(pos);
        auto key = pos < s_.size() && s_[pos] == '"' ? string(pos) : std::nullopt;
        if (!key) {
          return std::nullopt;
        }
        pos = space(*key);
        if (pos >= s_.size() || s_[pos] != ':') {
          return std::nullopt;
        }
        ++pos;
      }
      auto end = value(pos);
      if (!end) {
        return std::nullopt;
      }
      pos = space(*end);
      if (pos >= s_.size()) {
        return std::nullopt;
      }
      if (s_[pos] == close) {
        return pos + 1;
      }
      if (s_[pos] != ',') {
        return std::nullopt;
      }
      ++pos;
    }
  }

  std::optional<std::size_t> string(std::size_t pos) {
    for (++pos; pos < s_.size(); ++pos) {
      const auto c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        return pos + 1;
      }
      if (c < 0x20) {
        return std::nullopt;
      }
      if (c != '\\') {
        continue;
      }
      if (++pos >= s_.size()) {
        return std::nullopt;
      }
      const char e = s_[pos];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++pos >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos]))) {
            return std::nullopt;
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<std::size_t> literal(std::size_t pos, std::string_view word) const {
    if (s_.substr(pos, word.size()) != word) {
      return std::nullopt;
    }
    return pos + word.size();
  }

  std::optional<std::size_t> number(std::size_t pos) const {
    auto digit = [&](std::size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    if (pos < s_.size() && s_[pos] == '-') {
      ++pos;
    }
    if (!digit(pos)) {
      return std::nullopt;
    }
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (digit(pos)) {
        ++pos;
      }
    }
    if (pos < s_.size() && s_[pos] == '.') {
      if (!digit(++pos)) {
        return std::nullopt;
      }
      while (digit(pos)) {
        ++pos;
      }
    }
    if (pos < s_.size() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      ++pos;
      if (pos < s_.size() && (s_[pos] == '+' || s_[pos] == '-')) {
        ++pos;
      }
      if (!digit(pos)) {
        return std::nullopt;
      }
      while (digit(pos)) {
        ++pos;
      }
    }
    return pos;
  }

  std::string_view s_;
};

// Whether text is one JSON value and, when trailing text counts, nothing
// but white space after it.
inline bool wellFormed(std::string_view text, bool onlyValue) {
  syntaxCheck check(text);
  auto end = check.value(0);
  return end && (!onlyValue || check.space(*end) == text.size());
}

}  // namespace tormel::fuzz
