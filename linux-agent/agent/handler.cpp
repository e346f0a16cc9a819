#include "agent/handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/delim_rule.hpp>
#include <boost/url/grammar/literal_rule.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/optional_rule.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/grammar/token_rule.hpp>
#include <boost/url/grammar/tuple_rule.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>

#include "agent/agent.h"
#include "agent/page.h"
#include "agent/report.h"
#include "base/end_process.h"
#include "base/log_time.h"
#include "base/text.h"
#include "localstate/endpoint.h"
#include "localstate/json_decode.h"
#include "localstate/own_files.h"
#include "localstate/settings.h"
#include "localstate/settings_update.h"
#include "localstate/trust_file.h"
#include "upload/upload.h"
#include "userservice/manager.h"
#include "userservice/systemctl.h"

namespace tormel::agent {

namespace {

constexpr const char* kNotAuthorized = "Not authorized";
constexpr const char* kNoManagerForAutostart =
    "autostart needs the systemd user service manager, which is not running";
constexpr const char* kNotFound = "404 page not found";
constexpr const char* kInvalidSettings = "Invalid settings";
constexpr const char* kUnavailable = "503 Service Unavailable";

// Starts a task on a thread of its own; false when no thread can be made.
template <class Task>
bool startThread(Task task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

httpResponse issueTicket(agent& self) {
  auto ticket = self.tickets.issue();
  if (!ticket) {
    return errorAnswer(500, ticket.error().text);
  }
  localstate::json value = localstate::json::object();
  value["ticket"] = *ticket;
  return jsonAnswer(value);
}

// A visit of the page with a ticket instead of the token: sent on to the
// tokenized address once, so the browser ends where a reload works.
httpResponse visitWithTicket(agent& self, std::string_view ticket) {
  if (!self.tickets.redeem(ticket)) {
    return errorAnswer(403, kNotAuthorized);
  }
  httpResponse response = fixedHeadersAnswer();
  response.status = 303;
  response.set("Location", "/?token=" + self.token);
  return response;
}

// The same five on every answer, made once and copied whole.
const httpserver::headerList& fixedSecurityHeaders() {
  static const httpserver::headerList headers = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
       "connect-src 'self'; img-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
       "form-action 'self'"},
  };
  return headers;
}

// Room for the fixed headers and the few an answer adds, so that adding
// them moves nothing.
constexpr std::size_t kUsualHeaderCount = 8;

// The fixed headers and the JSON type after them, as a JSON answer has them.
httpResponse jsonHeadersAnswer() {
  static const httpserver::headerList headers = [] {
    httpserver::headerList list = fixedSecurityHeaders();
    list.emplace_back("Content-Type", "application/json; charset=utf-8");
    return list;
  }();
  httpResponse response;
  response.headers.reserve(kUsualHeaderCount);
  response.headers.assign(headers.begin(), headers.end());
  return response;
}

// A body made elsewhere, already JSON, with its newline added here.
httpResponse encodedJSONAnswer(std::string body) {
  httpResponse response = jsonHeadersAnswer();
  response.body = std::move(body);
  response.body.push_back('\n');
  return response;
}

httpResponse stateAnswer(const snapshot& value) {
  return encodedJSONAnswer(encodeSnapshot(value));
}

httpResponse statusAnswer(const char* status) {
  localstate::json value = localstate::json::object();
  value["status"] = status;
  return jsonAnswer(value);
}

// Whether the request names this agent as its host: one Host header of
// 127.0.0.1:PORT or localhost:PORT, PORT being the agent's own.
bool namesOwnHost(const httpRequest& request, unsigned short port) {
  const std::string* host = nullptr;
  for (const auto& [key, value] : request.headers) {
    if (text::equalsIgnoringAsciiCase(key, "Host")) {
      if (host) {
        return false;  // two names: neither can be trusted
      }
      host = &value;
    }
  }
  if (!host) {
    return false;
  }
  const std::string suffix = fmt::format(":{}", port);
  if (!host->ends_with(suffix)) {
    return false;
  }
  const std::string_view name = std::string_view(*host).substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || text::equalsIgnoringAsciiCase(name, "localhost");
}

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

// What may stand in a request path besides its percent escapes: any byte up
// to the question mark that starts the query. The decoded path is what routes,
// so bytes that RFC 3986 would have escaped are taken as they come.
constexpr grammar::lut_chars kPathBytes = ~grammar::lut_chars("?%");

// scheme "://" authority, with which an absolute-form target begins; the
// authority runs to the path or the query.
constexpr auto kAbsoluteFormStart = grammar::tuple_rule(
    grammar::delim_rule(grammar::alpha_chars),
    grammar::optional_rule(grammar::token_rule(grammar::lut_chars(grammar::alnum_chars) + "+-.")),
    grammar::literal_rule("://"),
    grammar::optional_rule(grammar::token_rule(~grammar::lut_chars("/?"))));

// Makes new settings take effect: autostart switched as they say, then the
// file written. A failure leaves both as they were.
Status takeEffect(agent& self, const localstate::settings& old, const localstate::settings& next) {
  bool switched = false;
  if (next.StartWithLinux != old.StartWithLinux) {
    auto command =
        next.StartWithLinux ? userservice::unitCommand::enable : userservice::unitCommand::disable;
    // Turning autostart on without a manager fails with a bus error, which
    // tells the user nothing; off is tried as usual.
    if (Status ran = self.unitCommand(command, commandOutput::captured); !ran) {
      return makeError(next.StartWithLinux && userservice::saysNoBus(ran.error())
                           ? std::string(kNoManagerForAutostart)
                           : userservice::describe("Autostart setting failed", ran.error()));
    }
    switched = true;
  }
  if (Status saved = localstate::saveSettings(self.paths.configFile, next); !saved) {
    if (switched) {
      // Put autostart back as it was; the save error is what the user sees.
      (void)self.unitCommand(next.StartWithLinux ? userservice::unitCommand::disable
                                                 : userservice::unitCommand::enable,
                             commandOutput::discarded);
    }
    return saved;
  }
  return {};
}

// The settings change, one transaction of the report state: the next
// change waits until this one has taken effect or failed.
httpResponse changeSettings(agent& self, const httpRequest& request) {
  // A body past the limit ends the connection after this answer; the value
  // is still taken if it ended within the bytes that were kept.
  auto refused = [&](int status, std::string_view message) {
    httpResponse response = errorAnswer(status, message);
    response.closeConnection = request.bodyTooLarge;
    return response;
  };
  auto update = localstate::decodeSettingsUpdate(request.body);
  if (!update) {
    return refused(400, kInvalidSettings);
  }
  std::string endpoint(text::trimUnicodeSpace(update->Endpoint));
  if (auto valid = localstate::validateEndpoint(endpoint); !valid) {
    return refused(400, valid.error().text);
  }

  localstate::settings next;
  Result<localstate::settings> old =
      self.report.change([&](const localstate::settings& current) -> Result<localstate::settings> {
        next = {current.DeviceID, endpoint, update->Enabled, update->StartWithLinux};
        TORMEL_TRY(takeEffect(self, current, next));
        return next;
      });
  if (!old) {
    return refused(500, old.error().text);
  }

  if (next.Enabled && (!old->Enabled || next.Endpoint != old->Endpoint)) {
    self.startReport(trigger::settings);
  }
  httpResponse response = statusAnswer("saved");
  response.closeConnection = request.bodyTooLarge;
  return response;
}

httpResponse reportNow(agent& self) {
  if (!self.report.reportingOn()) {
    return errorAnswer(400, "Enable contribution first");
  }
  self.startReport(trigger::send);
  return statusAnswer("sending");
}

// The records as stored, spliced in whole: each line is already the
// compact, HTML-safe form the encoder makes.
httpResponse historyAnswer(const std::vector<std::string>& records) {
  std::string body = "{\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      body.push_back(',');
    }
    body.append(records[i]);
  }
  body.append("]}");
  return encodedJSONAnswer(std::move(body));
}

// The body an attempt would send at this moment, with its figures read now.
httpResponse previewAnswer(agent& self) {
  Result<meminfo::memory> memory = self.readMemory();
  if (!memory) {
    return errorAnswer(500, memory.error().text);
  }
  const localstate::settings now = self.report.settings();
  return encodedJSONAnswer(encodePreview(now.Endpoint, now.Enabled,
                                         reportBody(now.DeviceID, *memory, wallClock::now()),
                                         localstate::trustLine(*self.trust.current())));
}

httpResponse uninstallNow(agent& self) {
  if (Status ran = self.unitCommand(userservice::unitCommand::disable, commandOutput::captured);
      !ran) {
    return errorAnswer(500, userservice::describe("Cannot disable autostart", ran.error()));
  }
  // One task is enough however many ask; the pause lets the answer reach
  // the page before the files and the process go away.
  if (!self.uninstalling.exchange(true) &&
      !startThread([where = self.paths, command = self.unitCommand] {
        logLine(stopLine(stopReason::uninstall));
        std::this_thread::sleep_for(kEndDelay);
        localstate::removeOwnFiles(where);
        (void)command(userservice::unitCommand::daemonReload, commandOutput::discarded);
        endProcess(0);
      })) {
    self.uninstalling = false;
    return errorAnswer(503, kUnavailable);
  }
  return statusAnswer("uninstalling");
}

// The command line's uninstall ends an agent that outlived the service
// manager's stop with "?reason=uninstall", so that the log says why.
httpResponse stopNow(agent& self, const parsedRequest& parsed) {
  const stopReason why = firstQueryValue(parsed.target->rawQuery, "reason") == "uninstall"
                             ? stopReason::uninstall
                             : stopReason::stopAgent;
  if (!self.stopping.exchange(true) && !startThread([why] {
        logLine(stopLine(why));
        std::this_thread::sleep_for(kEndDelay);
        endProcess(0);
      })) {
    self.stopping = false;
    return errorAnswer(503, kUnavailable);
  }
  return statusAnswer("stopped");
}

}  // namespace

void securityHeaders(httpResponse& response) {
  const httpserver::headerList& fixed = fixedSecurityHeaders();
  if (response.headers.empty()) {
    response.headers.reserve(kUsualHeaderCount);
    response.headers.assign(fixed.begin(), fixed.end());
    return;
  }
  for (const auto& [name, value] : fixed) {
    response.set(name, value);
  }
}

httpResponse fixedHeadersAnswer() {
  httpResponse response;
  securityHeaders(response);
  return response;
}

httpResponse jsonAnswer(const localstate::json& value) {
  httpResponse response = jsonHeadersAnswer();
  response.body = localstate::encodeJSON(value, localstate::jsonLayout::compact);
  response.body.push_back('\n');
  return response;
}

httpResponse errorAnswer(int status, std::string_view message) {
  httpResponse response = fixedHeadersAnswer();
  response.status = status;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body.assign(message);
  response.body.push_back('\n');
  return response;
}

std::string renderPage(std::string_view page, std::string_view token) {
  auto at = page.find(kTokenMarker);
  if (at == std::string_view::npos) {
    return std::string(page);
  }
  std::string out;
  std::string value = localstate::escapeForScript(token, localstate::scriptEscape::wholeLiteral);
  out.reserve(page.size() + value.size());
  out.append(page.substr(0, at));
  out.append(value);
  out.append(page.substr(at + kTokenMarker.size()));
  return out;
}

std::optional<requestTarget> parseTarget(std::string_view target) {
  if (target == "*") {
    return requestTarget{"*", ""};
  }
  if (target.empty()) {
    return std::nullopt;
  }
  const char* at = target.data();
  const char* const end = at + target.size();
  if (target.front() != '/' && !grammar::parse(at, end, kAbsoluteFormStart)) {
    return std::nullopt;
  }
  // The path runs to the first question mark, so a path rule that stops
  // short of the end stops there.
  auto rawPath = grammar::parse(at, end, urls::pct_encoded_rule(kPathBytes));
  if (!rawPath) {
    return std::nullopt;
  }
  requestTarget out;
  out.path = rawPath->decode();
  if (at != end) {
    out.rawQuery.assign(at + 1, end);
  }
  return out;
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view key) {
  urls::encoding_opts form;
  form.space_as_plus = true;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A semicolon was once a separator too; a pair holding one is refused
    // rather than read two ways.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    // Each pair is checked on its own, so one broken escape costs only its
    // own pair.
    auto equals = pair.find('=');
    auto name = urls::make_pct_string_view(pair.substr(0, equals));
    auto value = urls::make_pct_string_view(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (name && value && urls::decode_view(*name, form) == key) {
      return value->decode(form);
    }
  }
  return {};
}

route routeOf(std::string_view method, std::string_view path) {
  if (method == "GET") {
    if (path == "/api/history") {
      return route::history;
    }
    if (path == "/api/preview") {
      return route::preview;
    }
    return path == "/" ? route::page : path == "/api/state" ? route::state : route::unknown;
  }
  if (method != "POST") {
    return route::unknown;
  }
  if (path == "/api/settings") {
    return route::settings;
  }
  if (path == "/api/send") {
    return route::send;
  }
  if (path == "/api/uninstall") {
    return route::uninstall;
  }
  if (path == "/api/ticket") {
    return route::ticket;
  }
  return path == "/api/exit" ? route::stop : route::unknown;
}

parsedRequest parseRequest(const httpRequest& request, std::string_view token,
                           unsigned short port) {
  parsedRequest parsed;
  parsed.ownHost = namesOwnHost(request, port);
  parsed.target = parseTarget(request.target);
  if (!parsed.target) {
    return parsed;
  }
  parsed.which = routeOf(request.method, parsed.target->path);
  std::string candidate;
  if (parsed.which == route::page) {
    candidate = firstQueryValue(parsed.target->rawQuery, "token");
  } else if (const std::string* found = request.find(kTokenHeader)) {
    candidate = *found;
  }
  parsed.authorized = text::constantTimeEquals(candidate, token);
  if (!parsed.authorized && parsed.which == route::page) {
    parsed.ticket = firstQueryValue(parsed.target->rawQuery, "ticket");
  }
  return parsed;
}

std::size_t requestBodyLimit(const parsedRequest& parsed) {
  return parsed.which == route::settings ? kSettingsBodyLimit : kOtherBodyLimit;
}

parsedRequest agent::parse(const httpRequest& request) const {
  return parseRequest(request, token, port);
}

bool agent::trustedRequest(const parsedRequest& parsed) const {
  return parsed.ownHost && parsed.authorized;
}

std::size_t agent::bodyLimit(const parsedRequest& parsed) const {
  return parsed.ownHost && parsed.authorized ? requestBodyLimit(parsed) : 0;
}

std::optional<httpResponse> agent::respond(const parsedRequest& parsed, const httpRequest& request,
                                           mayBlock blocking) {
  // A page of another site that a name of its own leads here (DNS
  // rebinding) sends that name: it gets nothing, not even a ticket's use.
  if (!parsed.ownHost) {
    return errorAnswer(403, kNotAuthorized);
  }
  if (!parsed.target) {
    // What the protocol layer would answer: the target is no request URI.
    httpResponse response = errorAnswer(400, "400 Bad Request");
    response.closeConnection = true;
    return response;
  }
  // Browsers ask for an icon on every load, without the token; an empty
  // answer keeps a refusal out of the page's console.
  if (request.method == "GET" && parsed.target->path == "/favicon.ico") {
    httpResponse response = fixedHeadersAnswer();
    response.status = 204;
    return response;
  }
  if (!parsed.authorized) {
    return parsed.ticket.empty() ? errorAnswer(403, kNotAuthorized)
                                 : visitWithTicket(*this, parsed.ticket);
  }
  const bool mayWait = blocking == mayBlock::yes;
  switch (parsed.which) {
    case route::page: {
      httpResponse response = fixedHeadersAnswer();
      response.set("Content-Type", "text/html; charset=utf-8");
      response.body = renderPage(settingsPage(), token);
      return response;
    }
    case route::state:
      if (mayWait) {
        return stateAnswer(state());
      }
      if (auto now = tryState()) {
        return stateAnswer(*now);
      }
      return std::nullopt;
    case route::settings:
      if (!mayWait) {
        return std::nullopt;
      }
      return changeSettings(*this, request);
    case route::send:
      if (!mayWait) {
        return std::nullopt;
      }
      return reportNow(*this);
    case route::uninstall:
      if (!mayWait) {
        return std::nullopt;
      }
      return uninstallNow(*this);
    case route::ticket:
      return issueTicket(*this);
    case route::history:
      if (mayWait) {
        return historyAnswer(history.recent());
      }
      if (auto records = history.tryRecent()) {
        return historyAnswer(*records);
      }
      return std::nullopt;
    case route::preview:
      // The memory reading and the report state both may wait: a worker's
      // job.
      if (!mayWait) {
        return std::nullopt;
      }
      return previewAnswer(*this);
    case route::stop:
      return stopNow(*this, parsed);
    case route::unknown:
      break;
  }
  return errorAnswer(404, kNotFound);
}

httpResponse agent::handle(const parsedRequest& parsed, const httpRequest& request) {
  // Whatever may wait always answers.
  return *respond(parsed, request, mayBlock::yes);
}

std::optional<httpResponse> agent::answerAtOnce(const parsedRequest& parsed,
                                                const httpRequest& request) {
  return respond(parsed, request, mayBlock::no);
}

}  // namespace tormel::agent
