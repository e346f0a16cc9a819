#pragma once

// Shared by the fault and load tests: request bodies, a strict reading of
// GET /api/state, and the process figures they watch.

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "agent_harness.h"

namespace tormel::testing {

inline std::string settingsBody(bool enabled, bool autostart, const std::string& endpoint) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") +
         ",\"start_with_linux\":" + (autostart ? "true" : "false") + ",\"endpoint\":\"" + endpoint +
         "\"}";
}

// The state answer's body when it is a whole snapshot: the twelve members, in
// their order, of their types.
inline std::optional<nlohmann::ordered_json> parseSnapshot(const std::string& body) {
  if (body.empty() || body.back() != '\n') {
    return std::nullopt;
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!value.is_object() || value.size() != 12) {
    return std::nullopt;
  }
  static const std::pair<const char*, nlohmann::json::value_t> kMembers[] = {
      {"enabled", nlohmann::json::value_t::boolean},
      {"start_with_linux", nlohmann::json::value_t::boolean},
      {"endpoint", nlohmann::json::value_t::string},
      {"total_bytes", nlohmann::json::value_t::number_unsigned},
      {"available_bytes", nlohmann::json::value_t::number_unsigned},
      {"last_attempt", nlohmann::json::value_t::string},
      {"last_success", nlohmann::json::value_t::string},
      {"last_error", nlohmann::json::value_t::string},
      {"reporting", nlohmann::json::value_t::boolean},
      {"interval_minutes", nlohmann::json::value_t::number_unsigned},
      {"started_by", nlohmann::json::value_t::string},
      {"service_manager", nlohmann::json::value_t::boolean},
  };
  std::size_t index = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++index) {
    if (it.key() != kMembers[index].first || it->type() != kMembers[index].second) {
      return std::nullopt;
    }
  }
  return value;
}

// The snapshot from a running agent, or nothing when it did not answer
// 200 with one.
inline std::optional<nlohmann::ordered_json> fetchSnapshot(const sessionRecord& session) {
  auto answer = apiCall(session, "GET", "/api/state");
  if (!answer || answer->status != 200) {
    return std::nullopt;
  }
  return parseSnapshot(answer->body);
}

// A figure of /proc/PID/status (VmRSS:, VmHWM: in kB, Threads: as a count);
// 0 when the process or the line is gone.
inline long statusFieldKB(pid_t pid, const std::string& field) {
  std::string file = "/proc/" + std::to_string(pid) + "/status";
  if (!fileExists(file)) {
    return 0;
  }
  std::string text = readFile(file);
  auto at = text.find("\n" + field);
  return at == std::string::npos ? 0 : std::stol(text.substr(at + 1 + field.size()));
}

// A process's resident set in kB (VmRSS of /proc/PID/status), 0 when gone.
inline long residentKB(pid_t pid) {
  return statusFieldKB(pid, "VmRSS:");
}

// How many descriptors a process has open.
inline std::size_t descriptorsOf(pid_t pid) {
  return listDir("/proc/" + std::to_string(pid) + "/fd").size();
}

// Lets this process (and the agents it starts, which inherit the limit) open
// as many descriptors as the hard limit allows; gives the new soft limit.
inline rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace tormel::testing
