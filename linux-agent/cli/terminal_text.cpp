/*
 * Replaces control bytes one at a time, without decoding characters.
 */
#include "cli/terminal_text.h"

namespace tormel::cli {

namespace {

// The byte must be unsigned: as a signed char, 0xc3 would be negative, hence below 0x20, and UTF-8
// text would be escaped.
bool shownEscaped(unsigned char byte) {
  return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f;
}

}  // namespace

std::string terminalText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!shownEscaped(byte)) {
      out.push_back(c);
      continue;
    }
    out.append("\\x");
    // 0x1b gives "1", then "b".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace tormel::cli
