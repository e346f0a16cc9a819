#pragma once

// The pieces of the local API's request handling that stand on their own:
// the fixed headers, the answer forms, the page rendering, the reading of
// request targets and settings bodies. agent::handler ties them together.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpserver/http_types.h"
#include "localstate/json_text.h"

namespace tormel::agent {

using httpserver::httpRequest;
using httpserver::httpResponse;

// A settings change carries no device identifier.
struct settingsUpdate {
  bool Enabled = false;
  bool StartWithLinux = false;
  std::string Endpoint;
};

// How long /api/exit and /api/uninstall wait after answering before the
// process ends, so that the answer reaches the page.
inline constexpr auto kEndDelay = std::chrono::milliseconds(250);

inline constexpr std::size_t kSettingsBodyLimit = 4096;
// The other routes never read a body: none of it is kept.
inline constexpr std::size_t kOtherBodyLimit = 0;

inline constexpr const char* kTokenHeader = "X-RAM-TORMEL-TOKEN";

// The five fixed headers, in their order, each replacing an earlier value.
void securityHeaders(httpResponse& response);

// 200 with the value as compact, HTML-safe JSON and a newline.
void writeJSON(httpResponse& response, const localstate::json& value);

// An error answer: the status and the message with a newline, as text.
void writeError(httpResponse& response, int status, std::string_view message);

// text made safe inside a quoted JavaScript string in a <script> element.
std::string escapeJSString(std::string_view text);

// The page with its one insertion point replaced by the escaped token.
std::string renderPage(std::string_view page, std::string_view token);

// A request target split into its percent-decoded path and its raw query;
// nothing when the target is not a usable request target.
struct requestTarget {
  std::string path;
  std::string rawQuery;
};
std::optional<requestTarget> parseTarget(std::string_view target);

// The first value of key in a raw query, decoded as a form value (+ is a
// space). Pairs that do not decode are skipped. Empty when absent.
std::string firstQueryValue(std::string_view rawQuery, std::string_view key);

// The same bytes and length; the time taken does not depend on where the
// texts first differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The body of POST /api/settings: unknown keys and wrong types fail, null
// leaves a field alone, text after the first value is ignored.
Result<settingsUpdate> decodeSettingsUpdate(std::string_view body);

// How much of a request's body the handler keeps, by its route alone.
std::size_t requestBodyLimit(const httpRequest& request);

}  // namespace tormel::agent
