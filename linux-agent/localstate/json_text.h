#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tormel::localstate {

using json = nlohmann::ordered_json;

enum class jsonLayout { compact, indented };

// What may stand unescaped inside strings: UTF-8, or ASCII alone, where
// every other character (DEL and the C1 controls among them) is a \uXXXX
// escape, for output that reaches a terminal.
enum class jsonCharset { utf8, ascii };

enum class scriptEscape {
  // Text that is already valid JSON: only <, >, & and U+2028/U+2029.
  markupOnly,
  // Raw text to stand between the quotes of a JavaScript string literal:
  // also the backslash, both quotes, + = / `, and every ASCII control.
  wholeLiteral,
};

// text with what could end an HTML script element, or a line of older
// JavaScript, written as escapes: \uXXXX, and \\, \n, \r in a whole literal.
std::string escapeForScript(std::string_view text, scriptEscape mode);

// JSON text safe to embed in HTML: <, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. Indented means two spaces per level.
std::string encodeJSON(const json& value, jsonLayout layout,
                       jsonCharset charset = jsonCharset::utf8);

}  // namespace tormel::localstate
