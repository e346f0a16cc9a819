#pragma once

// The body of POST /api/settings: the command line encodes it, the agent
// decodes it, both from the one list of keys here.

#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/json_text.h"

namespace tormel::localstate {

// A settings change carries no device identifier.
struct settingsUpdate {
  bool Enabled = false;
  bool StartWithLinux = false;
  std::string Endpoint;
};

// The change as a JSON object, keys "enabled", "start_with_linux", "endpoint".
json encodeSettingsUpdate(const settingsUpdate& update);

// Unknown keys and wrong types fail, null leaves a field alone, text after
// the first value is ignored.
Result<settingsUpdate> decodeSettingsUpdate(std::string_view body);

}  // namespace tormel::localstate
