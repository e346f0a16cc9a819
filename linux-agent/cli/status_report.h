#pragma once

// What `status` adds about the running agent, and its --json form.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/running_agent.h"
#include "localstate/history.h"
#include "localstate/paths.h"
#include "localstate/settings.h"

namespace tormel::cli {

// "Agent: running at http://127.0.0.1:PORT/ (pid N)" or "Agent: not
// running", ended by a line feed; a part that is not known is left out.
std::string agentStatusLine(const std::optional<runningAgent>& agent);

// The newest record of the history, if there is one to read.
std::optional<localstate::historyRecord> lastAttempt(const localstate::paths& where);

// `status --json`: one object, compact, ended by a line feed. The settings
// but the device identifier, the two figures, the agent and the last
// attempt (without its body, which holds the identifier), or null.
std::string statusJSON(const localstate::settings& cfg, std::uint64_t totalBytes,
                       std::uint64_t availableBytes, const std::optional<runningAgent>& agent,
                       const std::optional<localstate::historyRecord>& last);

}  // namespace tormel::cli
