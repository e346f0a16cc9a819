/*
 * Loads, checks, creates and saves the settings record. loadSettings reads the file and turns to
 * createSettings only when the read fails with ENOENT. The text of an existing file goes through
 * decodeSettings, then the identifier's length, its digits and the endpoint are checked in that
 * order, and the first fault ends the load. A default endpoint filled in during a load stays in
 * the returned record and is not written back.
 */
#include "localstate/settings.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "localstate/atomic_json.h"
#include "localstate/endpoint.h"
#include "localstate/files.h"
#include "localstate/json_decode.h"
#include "localstate/random_hex.h"

#ifndef TORMEL_DEFAULT_ENDPOINT
#error "TORMEL_DEFAULT_ENDPOINT must be set by the build"
#endif

namespace tormel::localstate {

namespace {

// Counted in hex digits: createSettings asks randomHex for half as many bytes, 16, to get 32.
constexpr std::size_t kDeviceIDLength = 32;
constexpr const char* kDeviceIDAdvice = "delete the file to make a new one, or fix device_id";

// Describes the first character of id that is not a hex digit.
Status checkHex(const std::string& id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (text::hexDigitValue(c) >= 0) {
      continue;
    }
    // Without the cast a byte from 0x80 up could be negative, and 0xC3 would print as U+FFFFFFC3.
    const auto byte = static_cast<unsigned char>(c);
    char text[64];
    if (byte >= 0x20 && byte < 0x7F) {
      std::snprintf(text, sizeof text, "invalid byte U+%04X '%c' at offset %zu", byte, c, i);
    } else {
      std::snprintf(text, sizeof text, "invalid byte U+%04X at offset %zu", byte, i);
    }
    return makeError(text);
  }
  return {};
}

Result<settings> createSettings(const std::string& file) {
  TORMEL_TRY_ASSIGN(std::string id, randomHex(kDeviceIDLength / 2));
  settings fresh{std::move(id), defaultEndpoint(), false, false};
  // Saved before it is returned, so a caller never gets an identifier whose save failed.
  TORMEL_TRY(saveSettings(file, fresh));
  return fresh;
}

}  // namespace

Result<settings> decodeSettings(const std::string& text) {
  settings loaded;
  const std::array<jsonField, 4> fields{{
      {"device_id", &loaded.DeviceID},
      {"endpoint", &loaded.Endpoint},
      {"enabled", &loaded.Enabled},
      {"start_with_linux", &loaded.StartWithLinux},
  }};
  TORMEL_TRY(decodeJSONObject(text, fields, unknownKeys::ignore, trailingText::reject));
  return loaded;
}

const std::string& defaultEndpoint() {
  static const std::string endpoint = TORMEL_DEFAULT_ENDPOINT;
  return endpoint;
}

Result<settings> loadSettings(const paths& where) {
  Result<std::string> text = readWholeFile(where.configFile);
  if (!text) {
    // Other read errors go back unchanged; creating a file then could replace an identifier that
    // is merely unreadable.
    if (text.error().code == ENOENT) {
      return createSettings(where.configFile);
    }
    return text.takeError();
  }

  // Every fault names the file: the user mends it by hand, since nothing
  // else (the install script included) rewrites it.
  const std::string& file = where.configFile;
  Result<settings> decoded = decodeSettings(*text);
  if (!decoded) {
    return makeError("invalid settings JSON in " + file + ": " + decoded.error().text);
  }
  settings loaded = std::move(*decoded);
  // This has to be checked as well as the digits, since checkHex finds nothing wrong with an empty
  // identifier.
  if (loaded.DeviceID.size() != kDeviceIDLength) {
    return makeError("unexpected device ID length in settings " + file + "; " + kDeviceIDAdvice);
  }
  if (Status hex = checkHex(loaded.DeviceID); !hex) {
    return makeError("invalid device ID in " + file + ": " + hex.error().text + "; " +
                     kDeviceIDAdvice);
  }
  if (loaded.Endpoint.empty()) {
    loaded.Endpoint = defaultEndpoint();
  }
  if (Status valid = validateEndpoint(loaded.Endpoint); !valid) {
    return makeError("invalid endpoint in " + file + ": " + valid.error().text);
  }
  return loaded;
}

Status saveSettings(const std::string& file, const settings& value) {
  json record;
  record["device_id"] = value.DeviceID;
  record["endpoint"] = value.Endpoint;
  record["enabled"] = value.Enabled;
  record["start_with_linux"] = value.StartWithLinux;
  return atomicJSON(file, record);
}

}  // namespace tormel::localstate
