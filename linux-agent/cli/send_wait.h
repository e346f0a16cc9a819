#pragma once

#include <chrono>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::cli {

// How long `send --wait` waits for the attempt it asked for to end.
inline constexpr std::chrono::seconds kSendWaitLimit{10};

// Asks the running agent for a report now, as `send` does, then follows its
// state until no attempt is under way: success when that attempt left no
// error, else its error, the same text the agent's state shows.
Status sendAndWait(const localstate::paths& where);

}  // namespace tormel::cli
