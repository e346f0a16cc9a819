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
#include "localstate/local_api.h"

namespace tormel::agent {

using httpserver::httpRequest;
using httpserver::httpResponse;

// How long /api/exit and /api/uninstall wait after answering before the
// process ends, so that the answer reaches the page.
inline constexpr auto kEndDelay = std::chrono::milliseconds(250);

inline constexpr std::size_t kSettingsBodyLimit = 4096;
// The other routes never read a body: none of it is kept.
inline constexpr std::size_t kOtherBodyLimit = 0;

using localstate::kTokenHeader;

// The five fixed headers, in their order, each replacing an earlier value.
void securityHeaders(httpResponse& response);

// A fresh answer: 200, the fixed headers and nothing else yet.
httpResponse fixedHeadersAnswer();

// 200 with the value as compact, HTML-safe JSON and a newline.
httpResponse jsonAnswer(const localstate::json& value);

// An error answer: the status and the message with a newline, as text.
httpResponse errorAnswer(int status, std::string_view message);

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

// The routes of the table; anything else is unknown.
enum class route {
  page,
  state,
  settings,
  send,
  uninstall,
  stop,
  ticket,
  history,
  preview,
  unknown
};

// What the agent makes of a request once its header is in, read once on the
// I/O thread and carried with the request to its answer.
struct parsedRequest {
  // Nothing when the target is not a usable request target.
  std::optional<requestTarget> target;
  route which = route::unknown;
  // One Host header that names this agent.
  bool ownHost = false;
  // The token, in the page's query or in the header, matched.
  bool authorized = false;
  // A page visit's one-time ticket, when it carries one.
  std::string ticket;
};

// The route of a method and a decoded path.
route routeOf(std::string_view method, std::string_view path);

// Reads a request's header for the agent whose token and port are given.
parsedRequest parseRequest(const httpRequest& request, std::string_view token, unsigned short port);

// How much of a request's body the handler keeps, by its route alone.
std::size_t requestBodyLimit(const parsedRequest& parsed);

}  // namespace tormel::agent
