#pragma once

// Small text helpers shared by every module. Letter case is ASCII's only:
// the names compared here (header names, schemes, hosts, keys) are ASCII by
// definition, and a locale must not change how they match.

#include <cstddef>
#include <string>
#include <string_view>

namespace tormel::text {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = asciiLower(c);
  }
  return out;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whether text is hex digits only, and with lower-case letters only when
// asked: the program's own identifiers and tickets are written that way.
enum class hexLetters { eitherCase, lowerOnly };
constexpr bool isHex(std::string_view text, hexLetters letters) {
  for (char c : text) {
    if (hexDigitValue(c) < 0 || (letters == hexLetters::lowerOnly && c >= 'A' && c <= 'F')) {
      return false;
    }
  }
  return true;
}

// The space and the tab, HTTP's optional white space around a value.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The space and the ASCII controls \t \n \v \f \r, as the C locale's isspace.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

inline std::string_view trimAsciiSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isAsciiSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Length of the white-space character that starts text, or 0. White space is
// Unicode's (the ASCII controls \t \n \v \f \r, the space, U+0085, U+00A0 and
// the separators of categories Zs, Zl, Zp), decoded from UTF-8. Every such
// character starts with a byte that can never continue a multi-byte sequence,
// so matching at each byte finds exactly what a decoder would; invalid or
// truncated sequences are never white space.
inline std::size_t unicodeSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(0);
  if (first == ' ' || (first >= '\t' && first <= '\r')) {
    return 1;
  }
  if (first == 0xC2 && text.size() >= 2) {
    unsigned char second = byte(1);
    return second == 0x85 || second == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (text.size() < 3) {
    return 0;
  }
  unsigned char second = byte(1);
  unsigned char third = byte(2);
  if (first == 0xE1) {
    return second == 0x9A && third == 0x80 ? 3 : 0;  // U+1680
  }
  if (first == 0xE2 && second == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    bool space =
        (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF;
    return space ? 3 : 0;
  }
  if (first == 0xE2 && second == 0x81) {
    return third == 0x9F ? 3 : 0;  // U+205F
  }
  if (first == 0xE3) {
    return second == 0x80 && third == 0x80 ? 3 : 0;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends text, or 0: the one whose
// sequence, starting one to three bytes before the end, is exactly the rest.
inline std::size_t trailingUnicodeSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (unicodeSpaceLength(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

// text without the Unicode white space at either end.
inline std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t length = unicodeSpaceLength(text)) {
    text.remove_prefix(length);
  }
  while (std::size_t length = trailingUnicodeSpaceLength(text)) {
    text.remove_suffix(length);
  }
  return text;
}

// How much of a text from outside (a server's answer, a file) an error
// or a record quotes: enough to recognise it, never so much that one answer
// fills the log, the history or the terminal.
inline constexpr std::size_t kQuotedTextLimit = 256;

// text as it may be quoted: whole when it has at most limit bytes, else its
// first limit bytes or fewer, ending before the UTF-8 character that would
// cross the limit, and "…" (U+2026). A cut never backs off more than the
// three bytes a character can carry on, so invalid UTF-8 is cut near the
// limit too.
inline std::string clipped(std::string_view text, std::size_t limit = kQuotedTextLimit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  auto continues = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && continues(end)) {
    --end;
  }
  if (continues(end)) {
    end = limit;
  }
  std::string out(text.substr(0, end));
  out.append("\xE2\x80\xA6");
  return out;
}

// The same bytes and length; the time taken does not depend on where the
// texts first differ, so it says nothing about where a guess went wrong.
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace tormel::text
