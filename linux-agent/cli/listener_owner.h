#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "base/result.h"
#include "sockettable/socket_table.h"

namespace tormel::cli {

using sockettable::listeningSocket;

// True when the sockets that would take the connection belong to owner: of
// the listeners given, those bound to the address itself take precedence
// over the wildcard ones, as in the kernel's look-up; there must be at least
// one, and every one of that kind must be owner's.
bool servedBy(const std::vector<listeningSocket>& listeners, uid_t owner);

// "127.0.0.1:PORT is not served by this user's agent" unless the listener
// on the port belongs to the calling user. Both checks here fail with
// account::kIndistinct (or the reason it cannot tell) where the calling
// user's uid does not tell it from others.
Status checkOwnListener(unsigned short port);

// Whether the agent took the connection from its queue in time.
enum class peerAcceptance { accepted, stillQueued };

// The same for the connection connectedFd holds to 127.0.0.1:port: the
// socket at its other end must be the calling user's. The token goes only
// there. Until the agent accepts the connection the kernel knows no owner
// for its end, so this waits for the accept until acceptBy; an agent busy
// with a crowd of connections ahead of this one is slow, not a stranger.
Result<peerAcceptance> checkOwnPeer(int connectedFd, unsigned short port,
                                    std::chrono::steady_clock::time_point acceptBy);

}  // namespace tormel::cli
