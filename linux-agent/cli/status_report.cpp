/*
 * Turns a finished search for the agent, the settings and the newest history record into the text
 * and the JSON of the status. The two formatting functions look nothing up themselves, so both
 * forms agree when given the same search result; only lastAttempt reads a file.
 */
#include "cli/status_report.h"

#include <fmt/format.h>

#include "localstate/json_text.h"

namespace tormel::cli {

std::string agentStatusLine(const std::optional<runningAgent>& agent) {
  if (!agent) {
    return "Agent: not running\n";
  }
  std::string line = "Agent: running";
  // Without a session the port is still 0, so no address is shown: a lock holder alone gives
  // "Agent: running (pid 25921)".
  if (agent->session) {
    line += fmt::format(" at http://127.0.0.1:{}/", agent->port);
  }
  if (agent->pid) {
    line += fmt::format(" (pid {})", *agent->pid);
  }
  line.push_back('\n');
  return line;
}

std::optional<localstate::historyRecord> lastAttempt(const localstate::paths& where) {
  // One record is asked for, and an empty history counts as no attempt, which also keeps back()
  // off an empty list.
  auto tail = localstate::readHistoryTail(localstate::historyFileOf(where), 1);
  if (!tail || tail->newest.empty()) {
    return std::nullopt;
  }
  return localstate::decodeHistoryRecord(tail->newest.back());
}

std::string statusJSON(const localstate::settings& cfg, std::uint64_t totalBytes,
                       std::uint64_t availableBytes, const std::optional<runningAgent>& agent,
                       const std::optional<localstate::historyRecord>& last) {
  using localstate::json;
  json out = json::object();
  out["enabled"] = cfg.Enabled;
  out["start_with_linux"] = cfg.StartWithLinux;
  out["endpoint"] = cfg.Endpoint;
  out["total_bytes"] = totalBytes;
  out["available_bytes"] = availableBytes;

  json running = json::object();
  running["running"] = agent.has_value();
  // pid and port become null independently, because either sign alone makes a running agent.
  running["pid"] = agent && agent->pid ? json(*agent->pid) : json(nullptr);
  running["port"] = agent && agent->session ? json(agent->port) : json(nullptr);
  const std::string startedBy = agent && agent->session ? agent->session->StartedBy : "";
  // The value comes from the session file, so anything but these two words, the empty string
  // included, is shown as null.
  running["started_by"] =
      startedBy == "manager" || startedBy == "itself" ? json(startedBy) : json(nullptr);
  out["agent"] = std::move(running);

  if (last) {
    json attempt = json::object();
    attempt["at"] = last->At;
    attempt["trigger"] = last->Trigger;
    attempt["endpoint"] = last->Endpoint;
    attempt["outcome"] = last->Outcome;
    attempt["status"] = last->Status;
    attempt["ms"] = last->Ms;
    out["last_attempt"] = std::move(attempt);
  } else {
    // The member stays, as null, so that a reader finds the same keys with or without an attempt.
    out["last_attempt"] = nullptr;
  }
  // The last outcome quotes what a server sent; ASCII alone keeps its
  // controls off the terminal.
  return localstate::encodeJSON(out, localstate::jsonLayout::compact,
                                localstate::jsonCharset::ascii) +
         "\n";
}

}  // namespace tormel::cli
