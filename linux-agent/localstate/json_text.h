#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tormel::localstate {

using json = nlohmann::ordered_json;

enum class jsonLayout { compact, indented };

// JSON text safe to embed in HTML: <, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. Indented means two spaces per level.
std::string encodeJSON(const json& value, jsonLayout layout);

}  // namespace tormel::localstate
