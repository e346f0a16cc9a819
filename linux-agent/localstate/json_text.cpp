#include "localstate/json_text.h"

#include <fmt/format.h>

namespace tormel::localstate {

namespace {

// Escaped in every mode: <, > and & could close the script element or start
// markup in the page around it.
bool endsMarkup(unsigned char c) {
  return c == '<' || c == '>' || c == '&';
}

// Escaped in a whole literal as well: the quotes end the string, and + = /
// and ` are escaped so that the value means the same in any HTML or
// JavaScript place it might reach.
bool endsLiteral(unsigned char c) {
  return c == '\'' || c == '"' || c == '+' || c == '=' || c == '/' || c == '`' || c < 0x20 ||
         c == 0x7F;
}

}  // namespace

std::string escapeForScript(std::string_view text, scriptEscape mode) {
  const bool whole = mode == scriptEscape::wholeLiteral;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line in older JavaScript source.
    if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (whole && c == '\\') {
      out += "\\\\";
    } else if (whole && c == '\n') {
      out += "\\n";
    } else if (whole && c == '\r') {
      out += "\\r";
    } else if (endsMarkup(c) || (whole && endsLiteral(c))) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string encodeJSON(const json& value, jsonLayout layout, jsonCharset charset) {
  const int indent = layout == jsonLayout::indented ? 2 : -1;
  // Outside strings the text holds only punctuation, digits and the three
  // literals, so each byte the escape changes sits inside a string and can
  // be escaped without tracking where strings begin and end.
  return escapeForScript(value.dump(indent, ' ', /*ensure_ascii=*/charset == jsonCharset::ascii,
                                    nlohmann::detail::error_handler_t::replace),
                         scriptEscape::markupOnly);
}

}  // namespace tormel::localstate
