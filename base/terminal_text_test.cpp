#include "base/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tormel::text {
namespace {

struct escapeCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(terminalText, ControlCharactersAreShownEscaped) {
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
      // Continuation bytes in 0x80..0x9f inside sound UTF-8 are text.
      {"utf8", "Gr\xc3\xbc\xc3\x9f \xe2\x80\xa8", "Gr\xc3\xbc\xc3\x9f \xe2\x80\xa8"},
      {"four_byte_utf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"first_after_c1", "\xc2\xa0", "\xc2\xa0"},
      // C1 controls as characters: CSI would start a sequence like ESC [.
      {"c1_csi",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J"},
      {"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // The same bytes alone, as an 8-bit terminal would obey them.
      {"stray_csi",
       "\x9b"
       "2J",
       "\\x9b"
       "2J"},
      {"stray_continuation", "a\x80-b", "a\\x80-b"},
      {"lone_lead_at_end", "ab\xc3", "ab\\xc3"},
      {"cut_short_then_text", "\xe2\x80x", "\\xe2\\x80x"},
      {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong_three_bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past_last_code_point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"never_a_lead", "\xf5\xff\xfe", "\\xf5\\xff\\xfe"},
      // A right-to-left override would show "txt.exe" as "exe.txt".
      {"right_to_left_override",
       "ok\xe2\x80\xae"
       "exe.txt",
       "ok\\u{202e}exe.txt"},
      {"embeddings_and_overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u{200e}\\u{200f}\\u{061c}"},
      // Their neighbours are ordinary text.
      {"next_to_bidi", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xd8\x9b",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xd8\x9b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in), c.out);
  }
}

TEST(terminalText, NoRawControlByteSurvives) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) {
    every.push_back(static_cast<char>(byte));
  }
  // Every byte alone is ASCII or no UTF-8, so only printable ASCII is left.
  for (char c : terminalText(every)) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7f) || byte == '\n' || byte == '\t') << int(byte);
  }
  // Every two-byte character: the C1 range is escaped, the rest kept.
  for (int second = 0x80; second <= 0xbf; ++second) {
    for (int lead : {0xc2, 0xc3}) {
      const std::string one = {static_cast<char>(lead), static_cast<char>(second)};
      const bool control = lead == 0xc2 && second <= 0x9f;
      EXPECT_EQ(terminalText(one) != one, control) << lead << " " << second;
    }
  }
}

}  // namespace
}  // namespace tormel::text
