#include "localstate/json_text.h"

namespace tormel::localstate {

std::string encodeJSON(const json& value, jsonLayout layout) {
  const int indent = layout == jsonLayout::indented ? 2 : -1;
  const std::string plain =
      value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);

  // Outside strings the text holds only punctuation, digits and the three
  // literals, so each of these bytes sits inside a string and can be escaped
  // without tracking where strings begin and end.
  std::string safe;
  safe.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    switch (c) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      case '\xE2':
        // U+2028 and U+2029 end a line in JavaScript source.
        if (i + 2 < plain.size() && plain[i + 1] == '\x80' &&
            (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
          safe += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        safe.push_back(c);
        break;
      default:
        safe.push_back(c);
    }
  }
  return safe;
}

}  // namespace tormel::localstate
