#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/json_text.h"

namespace tormel::localstate {

// What a running agent leaves in session.json for the command line: the
// page's address with the token, and the token alone.
struct session {
  std::string URL;
  std::string Token;

  bool operator==(const session&) const = default;
};

// The record as JSON, keys "url" then "token".
json sessionJSON(const session& value);

// Decodes session.json's text into a fresh record: keys match without
// regard to letter case, unknown keys are ignored, wrong types fail.
Result<session> decodeSession(std::string_view text);

}  // namespace tormel::localstate
