#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "localstate/json_text.h"

namespace tormel::localstate {

// Replaces the file at target with the indented JSON text of value in one
// step (temporary ".ram-tormel-N" file in the same directory, 0600, rename).
Status atomicJSON(const std::string& target, const json& value);

// The same step for text that is already encoded, written as it is.
Status atomicText(const std::string& target, const std::string& text);

// The same step for text that fill writes to the temporary file (its
// descriptor and name), piece by piece, so that it need not be held whole.
using fileFill = std::function<Status(int fd, const std::string& temp)>;
Status atomicFile(const std::string& target, const fileFill& fill);

}  // namespace tormel::localstate
