/*
 * Checks the escaping on chosen texts with their exact results, then on every byte value at once.
 */
#include "cli/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tormel::cli {
namespace {

struct escapeCase {
  const char* name;
  // A string with its own length, since the input may hold a NUL, at which a plain C string would
  // end.
  std::string in;
  std::string out;
};

TEST(terminalText, ControlCharactersAreShownEscaped) {
  // A backslash is not escaped itself, so the text "\x1b" and the raw byte 0x1b come out alike:
  // the result is for reading, not for turning back.
  const escapeCase cases[] = {
      {"plain", "Not authorized", "Not authorized"},
      {"empty", "", ""},
      {"line_feed_and_tab_stay", "a\tb\nc\n", "a\tb\nc\n"},
      {"window_title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"clear_screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"carriage_return", "ok\rfail", "ok\\x0dfail"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"last_c0_and_del", "\x1f\x7f", "\\x1f\\x7f"},
      {"space_is_text", " ", " "},
      {"backslash_is_text", "\\x1b", "\\x1b"},
      // UTF-8, C1 bytes included, is not the terminal's control set as bytes.
      {"utf8", "Gr\xc3\xbc\xc3\x9f \xe2\x80\xa8", "Gr\xc3\xbc\xc3\x9f \xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in), c.out);
  }
}

TEST(terminalText, NoRawControlByteSurvives) {
  std::string every;
  // An int, because an unsigned char would wrap from 255 to 0 and the loop would never end.
  for (int byte = 0; byte < 256; ++byte) {
    every.push_back(static_cast<char>(byte));
  }
  for (char c : terminalText(every)) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || byte == '\n' || byte == '\t') << int(byte);
  }
}

}  // namespace
}  // namespace tormel::cli
