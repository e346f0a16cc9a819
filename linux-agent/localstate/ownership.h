#pragma once

// Whether the program may trust what it finds in its own directories. A
// directory that another account owns, or may write to, lets that account
// put its own settings.json or session.json there (its endpoint, its
// device identifier, its agent's address), or swap the files the program
// writes; so, as ssh does with its StrictModes, such a place is refused
// before anything is read or written there.

#include <string>

#include "base/result.h"
#include "localstate/paths.h"

namespace tormel::localstate {

// Checks configDir and stateDir, then the files the program keeps in them
// (configFile, sessionFile, lockFile, the history and agent.log; an
// agent.log of another account's would take the agent's standard error or
// hand it what the account wrote), each where it exists, following
// symbolic links: each must belong to this process's user and must not be
// writable by its group or by others. The first that fails gives "PATH is
// not owned by this user" or "PATH is writable by other users". A location
// that does not exist yet passes: the program makes its directories with
// mode 0700 and its files with 0600 itself. The parents of the two
// directories (XDG_CONFIG_HOME and the like) are the user's to arrange and
// are not judged; a directory of ours that someone swapped in through a
// parent open to others is no longer ours and fails here. Where this
// process's uid does not tell its account from others (account.h), nothing
// is judged and the check fails with account::kIndistinct, or with the
// reason it cannot tell.
Status checkOwnership(const paths& where);

// The same rule for one location, following symbolic links: a missing
// one passes, one of another account or open to writes by group or others
// fails with the texts above, and none passes where uids cannot be told
// apart.
Status checkOwnedByUser(const std::string& path);

}  // namespace tormel::localstate
