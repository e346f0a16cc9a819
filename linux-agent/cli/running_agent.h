#pragma once

// Whether an agent of the user's runs, and ending it. An agent runs when
// its lock is held, or when the page port of its session file has a
// listener of this user's; either alone is enough, so that an agent whose
// session file was deleted, or one that is still starting, is found too.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/paths.h"
#include "localstate/session.h"

namespace tormel::cli {

// The pid holding a whole-file lock (flock) on the file of this device and
// inode, as the kernel's lock table (/proc/locks) lists it. Processes
// waiting for the lock (lines with "->") hold nothing.
std::optional<pid_t> flockHolder(std::string_view procLocks, dev_t device, ino_t inode);

struct runningAgent {
  std::optional<pid_t> pid;                    // the lock's holder
  std::optional<localstate::session> session;  // one whose port a listener of this user's serves
  unsigned short port = 0;                     // that listener's port
};

// The user's running agent, or nothing when none runs.
std::optional<runningAgent> findRunningAgent(const localstate::paths& where);

// What an uninstall gives an agent to go, at each of its two tries.
inline constexpr std::chrono::seconds kAgentEndWait{3};

// Ends the user's running agent, if there is one: through its API's stop
// with its token, or, when that cannot be had, by SIGTERM to the lock's
// holder; each try waits up to kAgentEndWait for it to go. Fails with "an
// agent of this user still runs (pid N) and could not be stopped" when it
// still runs after both.
Status endRunningAgent(const localstate::paths& where);

}  // namespace tormel::cli
