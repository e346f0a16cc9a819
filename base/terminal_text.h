#pragma once

#include <string>
#include <string_view>

namespace tormel::text {

// Text that came from outside the program (an answer's body, a session
// file), made safe to write to a terminal: every C0 control character and
// DEL except line feed and tab, each byte of a C1 control character
// (U+0080 to U+009F), and every byte that is not part of well-formed UTF-8
// becomes "\x" and two lower-case hex digits, so no escape sequence can
// retitle the window or clear the screen, no carriage return can overwrite
// what the line said, and no stray byte can be read as an 8-bit control by a
// terminal that is not in UTF-8. The bidirectional controls (U+202A to
// U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C) become "\u{" and the
// code point's lower-case hex digits and "}", so no text can reorder the
// line it stands in. Everything else passes byte for byte.
std::string terminalText(std::string_view text);

}  // namespace tormel::text
