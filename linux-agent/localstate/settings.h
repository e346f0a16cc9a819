#pragma once

#include <string>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::localstate {

// The persisted user settings, in the order they are written to settings.json.
struct settings {
  std::string DeviceID;
  std::string Endpoint;
  bool Enabled = false;
  bool StartWithLinux = false;

  bool operator==(const settings&) const = default;
};

// The build-time default reporting URL.
const std::string& defaultEndpoint();

// Reads configFile, creating it with a new device identifier when it does
// not exist, and checks the identifier and the endpoint.
Result<settings> loadSettings(const paths& where);

// The file's text as a record by the file's reading rules, before the
// identifier and the endpoint are checked.
Result<settings> decodeSettings(const std::string& text);

// Writes the whole record to the file through atomicJSON.
Status saveSettings(const std::string& file, const settings& value);

}  // namespace tormel::localstate
