#pragma once

#include <string_view>

#include "base/result.h"

namespace tormel::localstate {

inline constexpr const char* kEndpointInvalid = "please enter a valid HTTPS reporting URL";
inline constexpr const char* kEndpointNeedsHttps =
    "HTTPS required (HTTP allowed only on localhost)";

// Accepts https URLs, and http only on a loopback host; never alters the text.
Status validateEndpoint(std::string_view url);

}  // namespace tormel::localstate
