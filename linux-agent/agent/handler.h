#pragma once

// The pieces of the local API's request handling that stand on their own:
// the fixed headers, the answer forms, the page rendering, the reading of
// request targets and settings bodies. agent::handler ties them together.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpserver/http_types.h"
#include "localstate/json_text.h"
#include "localstate/local_api.h"

namespace tormel::agent {

using httpserver::httpRequest;
using httpserver::httpResponse;

inline constexpr std::size_t kSettingsBodyLimit = 4096;
// The other routes never read a body: none of it is kept.
inline constexpr std::size_t kOtherBodyLimit = 0;

using localstate::kTokenHeader;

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

// How much of a request's body the handler keeps, by its route alone.
std::size_t requestBodyLimit(const httpRequest& request);

}  // namespace tormel::agent
