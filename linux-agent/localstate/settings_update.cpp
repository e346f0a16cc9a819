/*
 * Converts a settings change to and from JSON, with the key names shared so that both directions
 * use the same spelling.
 */
#include "localstate/settings_update.h"

#include "localstate/json_decode.h"

namespace tormel::localstate {

namespace {

constexpr const char* kEnabled = "enabled";
constexpr const char* kStartWithLinux = "start_with_linux";
constexpr const char* kEndpoint = "endpoint";

}  // namespace

json encodeSettingsUpdate(const settingsUpdate& update) {
  json value;
  value[kEnabled] = update.Enabled;
  value[kStartWithLinux] = update.StartWithLinux;
  value[kEndpoint] = update.Endpoint;
  return value;
}

Result<settingsUpdate> decodeSettingsUpdate(std::string_view body) {
  // Starts as false, false and an empty string; a key missing from the body leaves that value, not
  // the setting in force.
  settingsUpdate update;
  const jsonField fields[] = {
      {kEnabled, &update.Enabled},
      {kStartWithLinux, &update.StartWithLinux},
      {kEndpoint, &update.Endpoint},
  };
  TORMEL_TRY(decodeJSONObject(body, fields, unknownKeys::reject, trailingText::ignore));
  return update;
}

}  // namespace tormel::localstate
