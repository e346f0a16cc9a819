#pragma once

#include <string>
#include <string_view>

namespace tormel::cli {

// Text that came from outside the program (an answer's body, a session
// file), made safe to write to a terminal: every C0 control character and
// DEL except line feed and tab becomes "\x" and two lower-case hex digits,
// so no escape sequence can retitle the window or clear the screen, and no
// carriage return can overwrite what the line said. Everything else passes
// byte for byte.
std::string terminalText(std::string_view text);

}  // namespace tormel::cli
