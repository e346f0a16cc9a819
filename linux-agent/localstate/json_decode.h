#pragma once

// A strict reader of one JSON object into typed fields, with the matching
// rules of the settings file and the settings request: a key picks the field
// whose key it equals, else the one it equals without regard to letter case;
// members apply in document order, so the last of a repeated key counts; null
// leaves a field as it is; a value of another type is an error. A top-level
// null sets nothing; any other top-level value that is not an object fails.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace tormel::localstate {

// One member of the object: its key and where its text or switch goes.
struct jsonField {
  std::string_view key;
  std::variant<std::string*, bool*> target;
};

enum class unknownKeys { ignore, reject };

// What may follow the value: only white space, or anything (not even read),
// though the value itself must always be complete.
enum class trailingText { reject, ignore };

// Fills the fields from text. On an error the fields may hold part of the
// input; callers decode into a fresh record and drop it.
Status decodeJSONObject(std::string_view text, std::span<const jsonField> fields,
                        unknownKeys unknown, trailingText trailing);

}  // namespace tormel::localstate
