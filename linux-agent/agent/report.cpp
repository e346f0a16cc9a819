#include "agent/report.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log_time.h"
#include "localstate/json_text.h"
#include "localstate/trust_file.h"
#include "upload/upload.h"

namespace tormel::agent {

using upload::postReport;

namespace {

using localstate::json;

// Whole seconds, rounded towards the past as a clock reading would be.
std::time_t wholeSeconds(wallClock::time_point when) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
}

// fmt writes these fields itself, whatever the locale.
std::string dateAndTime(const std::tm& parts) {
  return fmt::format("{:%FT%T}", parts);
}

// What an attempt sent and the status that came back, for its record.
struct attemptTrace {
  std::string body;
  int status = 0;
};

// The upload's own form for an endpoint it could not make a request of:
// nothing left the machine.
bool failedBeforeSending(const Error& error) {
  return error.text.starts_with("parse \"");
}

// The certificates of the trust file as the upload takes them.
upload::extraRoots extraRootsOf(const localstate::trustReading& trust) {
  if (!trust) {
    return trust.error();
  }
  return *trust ? std::string_view((*trust)->pem) : std::string_view();
}

Status attempt(const std::string& deviceID, const std::string& endpoint, cancellation& cancel,
               const std::function<Result<meminfo::memory>()>& readMemory,
               const localstate::trustReading& trust, attemptTrace& trace) {
  TORMEL_TRY_ASSIGN(const meminfo::memory memory, readMemory());
  const std::string body = reportBody(deviceID, memory, wallClock::now());

  auto status = postReport(endpoint, body, cancel, extraRootsOf(trust));
  if (!status) {
    // A trust file that cannot be used stops the attempt before it sends.
    if (!failedBeforeSending(status.error()) && trust) {
      trace.body = body;
    }
    return status.takeError();
  }
  trace.body = body;
  trace.status = *status;
  if (*status < 200 || *status > 299) {
    return makeError(fmt::format("server returned HTTP {}", *status));
  }
  return {};
}

}  // namespace

std::string formatUTC(wallClock::time_point when) {
  std::time_t seconds = wholeSeconds(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return dateAndTime(parts) + "Z";
}

std::string formatLocal(wallClock::time_point when) {
  std::time_t seconds = wholeSeconds(when);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::string text = dateAndTime(parts);
  long offset = parts.tm_gmtoff;
  if (offset == 0) {
    return text + "Z";
  }
  char sign = offset < 0 ? '-' : '+';
  long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

std::string encodeReport(const ramReport& report) {
  json value = json::object();
  value["device_id"] = report.DeviceID;
  value["total_bytes"] = report.TotalBytes;
  value["available_bytes"] = report.AvailableBytes;
  value["reported_at"] = report.ReportedAt;
  return localstate::encodeJSON(value, localstate::jsonLayout::compact);
}

std::string reportBody(const std::string& deviceID, const meminfo::memory& memory,
                       wallClock::time_point when) {
  ramReport report;
  report.DeviceID = deviceID;
  report.TotalBytes = memory.total;
  report.AvailableBytes = memory.available;
  report.ReportedAt = formatUTC(when);
  return encodeReport(report);
}

std::string encodePreview(const std::string& endpoint, bool enabled, const std::string& body,
                          const std::string& trust) {
  json value = json::object();
  value["endpoint"] = endpoint;
  value["enabled"] = enabled;
  value["body"] = body;
  value["trust"] = trust;
  return localstate::encodeJSON(value, localstate::jsonLayout::compact);
}

std::string previewText(const localstate::settings& cfg, const meminfo::memory& memory,
                        wallClock::time_point when, const std::string& trustFile) {
  std::string text =
      fmt::format("{}\nEndpoint: {}\nReporting: {}\n", reportBody(cfg.DeviceID, memory, when),
                  cfg.Endpoint, cfg.Enabled ? "true" : "false");
  if (const std::string trust = localstate::trustLine(localstate::readTrustFile(trustFile));
      !trust.empty()) {
    text.append(trust).push_back('\n');
  }
  return text;
}

const char* triggerName(trigger why) {
  switch (why) {
    case trigger::start:
      return "start";
    case trigger::send:
      return "send";
    case trigger::settings:
      return "settings";
    case trigger::tick:
      break;
  }
  return "tick";
}

const char* startedByName(startedBy who) {
  return who == startedBy::manager ? "manager" : "itself";
}

namespace {

// A JSON string as encodeJSON writes it. Printable ASCII that needs no
// escape, the usual case, is quoted as it is; anything else goes through
// the encoder, so both give the same bytes.
void appendQuoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.append(localstate::encodeJSON(json(text), localstate::jsonLayout::compact));
}

}  // namespace

std::string encodeSnapshot(const snapshot& value) {
  // Written out rather than built as a JSON value: GET /api/state makes one
  // on every request, and the tree would cost more than the answer.
  std::string out;
  out.reserve(256 + value.Endpoint.size() + value.LastError.size());
  auto flag = [](bool on) { return on ? "true" : "false"; };
  out.append(R"({"enabled":)").append(flag(value.Enabled));
  out.append(R"(,"start_with_linux":)").append(flag(value.StartWithLinux));
  out.append(R"(,"endpoint":)");
  appendQuoted(out, value.Endpoint);
  // Numbers through format_int: a format string parsed on every request
  // cost more than the rest of the body.
  out.append(R"(,"total_bytes":)").append(fmt::format_int(value.TotalBytes).c_str());
  out.append(R"(,"available_bytes":)").append(fmt::format_int(value.AvailableBytes).c_str());
  out.append(R"(,"last_attempt":)");
  appendQuoted(out, value.LastAttempt);
  out.append(R"(,"last_success":)");
  appendQuoted(out, value.LastSuccess);
  out.append(R"(,"last_error":)");
  appendQuoted(out, value.LastError);
  out.append(R"(,"reporting":)").append(flag(value.Reporting));
  out.append(R"(,"interval_minutes":)").append(fmt::format_int(value.IntervalMinutes).c_str());
  out.append(R"(,"started_by":)");
  appendQuoted(out, startedByName(value.StartedBy));
  out.append(R"(,"service_manager":)").append(flag(value.ServiceManager));
  out.push_back('}');
  return out;
}

void agent::startAttempt(trigger why) {
  // Claimed before the thread starts, so that triggers while an attempt
  // runs cost no thread at all, and so that an answer given after this
  // call finds the attempt under way or already over.
  auto claim = claimAttempt(why);
  if (!claim) {
    return;
  }
  std::shared_ptr<cancellation> cancel = claim->cancel;
  try {
    // The record lives until the process ends with _exit, so a detached
    // attempt can never outlive it. A copy goes to the thread: the claim is
    // still recorded here when no thread can be made.
    std::thread([this, claimed = *claim] { runAttempt(claimed); }).detach();
  } catch (const std::system_error& failure) {
    std::string text = std::string("cannot start the report attempt: ") + failure.what();
    logOutcomeTurn(makeError(text), *cancel);
    report.finish(makeError(text));
    recordAttempt(*claim, "", 0, text, std::chrono::steady_clock::now());
    cancel->fire();
  }
}

std::optional<agent::attemptClaim> agent::claimAttempt(trigger why) {
  std::optional<reportState::claimed> claimed = report.claim();
  if (!claimed) {
    return std::nullopt;
  }
  // Places follow the claims: the next claim can only come after this
  // attempt has ended, which is after its place is taken here.
  return attemptClaim{std::move(claimed->deviceID),
                      std::move(claimed->endpoint),
                      std::move(claimed->cancel),
                      why,
                      claimed->at,
                      std::chrono::steady_clock::now(),
                      history.reserve()};
}

void agent::runAttempt(const attemptClaim& claim) {
  attemptTrace trace;
  const std::shared_ptr<const localstate::trustReading> trusted = trust.current();
  Status outcome =
      attempt(claim.deviceID, claim.endpoint, *claim.cancel, readMemory, *trusted, trace);
  // Before the result, which may wait behind a settings change.
  const auto ended = std::chrono::steady_clock::now();
  // The same text as the snapshot's, taken before the result moves it.
  const std::string outcomeText = outcome ? std::string("ok") : outcome.error().text;
  logOutcomeTurn(outcome, *claim.cancel);
  report.finish(std::move(outcome));
  claim.cancel->fire();
  // After the result: the history's file never holds the attempt's end back.
  recordAttempt(claim, trace.body, trace.status, outcomeText, ended);
}

void agent::recordAttempt(const attemptClaim& claim, const std::string& body, int status,
                          const std::string& outcome, std::chrono::steady_clock::time_point ended) {
  localstate::historyRecord record;
  record.At = formatUTC(claim.startedAt);
  record.Trigger = triggerName(claim.why);
  record.Endpoint = claim.endpoint;
  record.Body = body;
  record.Outcome = outcome;
  record.Status = status;
  record.Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - claim.startedSteady).count();
  history.add(claim.historyPlace, record);
}

void agent::logOutcomeTurn(const Status& outcome, const cancellation& cancel) {
  if (outcome) {
    if (reportsFailing_.exchange(false)) {
      logLine("RAM reports succeed again");
    }
    return;
  }
  // An attempt cut short because reporting was switched off has not failed.
  if (cancel.fired() || reportsFailing_.exchange(true)) {
    return;
  }
  logLine("RAM reports are failing: " + outcome.error().text);
}

void agent::reportOnce(trigger why) {
  if (auto claim = claimAttempt(why)) {
    runAttempt(*claim);
  }
}

}  // namespace tormel::agent
