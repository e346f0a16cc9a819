#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "result.h"

namespace tormel::cli {

// One TCP socket in LISTEN state as the kernel's socket table shows it.
struct listeningSocket {
  enum class bound { loopbackAddress, anyAddress };
  bound to;
  uid_t owner;
};

// The listening sockets that could take a connection to 127.0.0.1:port:
// IPv4 sockets bound to 127.0.0.1 or 0.0.0.0, and IPv6 sockets bound to
// ::ffff:127.0.0.1 or to :: without IPV6_V6ONLY. Read over sock_diag
// netlink, or from /proc/net/tcp and tcp6 where netlink has no sock_diag;
// a failure to read the table is an error.
Result<std::vector<listeningSocket>> listenersOf(unsigned short port);

// The listeners on port in the text of /proc/net/tcp (family AF_INET) or
// /proc/net/tcp6 (AF_INET6), by the same rule as listenersOf.
std::vector<listeningSocket> parseSocketTable(std::string_view text, int family,
                                              unsigned short port);

// True when the sockets that would take the connection belong to owner: of
// the listeners given, those bound to the address itself take precedence
// over the wildcard ones, as in the kernel's look-up; there must be at least
// one, and every one of that kind must be owner's.
bool servedBy(const std::vector<listeningSocket>& listeners, uid_t owner);

// "127.0.0.1:PORT is not served by this user's agent" unless the listener
// on the port belongs to the calling user. The token goes only there.
Status checkOwnListener(unsigned short port);

}  // namespace tormel::cli
