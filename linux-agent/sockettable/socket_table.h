#pragma once

// The kernel's table of TCP sockets, read over sock_diag netlink, or from
// /proc/net/tcp and tcp6 where netlink has no sock_diag (an emulator, a
// filter on netlink). Both ends of the loopback API ask it who owns a
// socket: the command line before it hands over the token, the agent before
// it reads a byte of a connection.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tormel::sockettable {

// One TCP socket in LISTEN state as the kernel's socket table shows it.
struct listeningSocket {
  enum class bound { loopbackAddress, anyAddress };
  bound to;
  uid_t owner;
  // The socket's inode, which tells one socket from another: a table read
  // while it changes can show the same socket twice.
  std::uint64_t inode = 0;
};

// The listening sockets that could take a connection to 127.0.0.1:port:
// IPv4 sockets bound to 127.0.0.1 or 0.0.0.0, and IPv6 sockets bound to
// ::ffff:127.0.0.1 or to :: without IPV6_V6ONLY; each socket once. Any
// failure over netlink falls back to the text form; an error only when
// neither can be read, naming both reasons.
Result<std::vector<listeningSocket>> listenersOf(unsigned short port);

// The listeners on port in the text of /proc/net/tcp (family AF_INET) or
// /proc/net/tcp6 (AF_INET6), by the same rule as listenersOf, each inode
// once. The text form does not say whether an IPv6 socket is IPv6-only, so
// one bound to :: counts as taking IPv4 too.
std::vector<listeningSocket> parseListeners(std::string_view text, int family, unsigned short port);
// The same for a text that comes in pieces, as the reads of the table
// hand it over: a row may be split anywhere between two of them.
std::vector<listeningSocket> parseListeners(std::span<const std::string_view> pieces, int family,
                                            unsigned short port);

// One end of a TCP connection.
struct tcpEnd {
  int family = 0;  // AF_INET or AF_INET6
  // The address's 32-bit words as they lie in memory (network order); an
  // IPv4 address is the first word alone.
  std::array<std::uint32_t, 4> address{};
  unsigned short port = 0;  // host order
};

// A connection by its two ends, as one of its own sockets sees them.
struct tcpEnds {
  tcpEnd local;
  tcpEnd remote;
};

// The owner of a connected socket as the table shows it.
struct socketOwner {
  uid_t uid = 0;
  // 0 when no open file holds the socket: the listener's side of a
  // connection not yet accepted, or a socket whose process closed it. The
  // uid shown then is not to be trusted (older kernels show 0).
  std::uint64_t inode = 0;
};

// The owner of the socket whose local and remote ends are ends, in the
// established part of the table (an IPv4 connection also in its IPv6-mapped
// form); nothing when no such socket is there, or only its time-wait or
// half-open remains. Any failure over netlink falls back to the text form;
// an error only when neither can be read, naming both reasons.
Result<std::optional<socketOwner>> ownerOf(const tcpEnds& ends);

// The same over sock_diag netlink alone: any failure on that way (the
// socket, the request, the answer's receipt or a malformed answer) is an
// error, so that the caller can turn to the text form its own way.
Result<std::optional<socketOwner>> ownerOverNetlink(const tcpEnds& ends);

// The owners of many sockets from one reading of the text tables: a
// reading costs the same for one socket as for thousands, and grows with
// every socket of the machine, another account's included. Sockets may be
// added between the pieces of a reading; one added late is found when its
// row comes later in the text.
class textOwners {
 public:
  textOwners();
  ~textOwners();
  textOwners(textOwners&&) noexcept;
  textOwners& operator=(textOwners&&) noexcept;

  // Looks for the socket whose own ends are ends. Only rows whose remote
  // port is one of the sockets' are parsed.
  void want(const tcpEnds& ends);

  // One family's table, piece by piece: its first line is the column
  // names, and a row may be split anywhere between two pieces.
  void startTable(int family);
  void take(std::string_view piece);
  void finishTable();

  // The owner the tables showed for ends so far, by the rule of ownerOf;
  // nothing when no row did, or when rows of two owners did.
  std::optional<socketOwner> ownerOf(const tcpEnds& ends) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The error when neither form could be read: both reasons, netlink's
// first.
Error neitherForm(const Error& overNetlink, const Error& fromText);

// Reads /proc/net/tcp and tcp6 into owners, with betweenPieces called
// after each piece (the place to add sockets to look for).
Status readTextTables(textOwners& owners, const std::function<void()>& betweenPieces);

// The same for the text form of one family's table; an IPv4 connection is
// looked for in its mapped form in the IPv6 table.
std::optional<socketOwner> parseOwner(std::string_view text, int family, const tcpEnds& ends);
std::optional<socketOwner> parseOwner(std::span<const std::string_view> pieces, int family,
                                      const tcpEnds& ends);

// The ends of a connected TCP socket, from its own point of view.
Result<tcpEnds> endsOf(int connectedFd);

// The owner of the socket at the other end of a connected socket on this
// machine: the one whose local end is this socket's remote end and back.
Result<std::optional<socketOwner>> peerOwner(int connectedFd);

}  // namespace tormel::sockettable
