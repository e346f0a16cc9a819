#include "sockettable/socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace tormel::sockettable {
namespace {

// Another account, unlikely to be anyone's on a test machine.
constexpr uid_t kOtherUid = 64123;

using bound = listeningSocket::bound;

std::uint64_t inodeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// A listener on 127.0.0.1 on a port the system picks.
uniqueFd loopbackListener(unsigned short& port) {
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return uniqueFd();
  }
  port = ntohs(at.sin_port);
  return fd;
}

// A client socket connected to 127.0.0.1:port, made under the file-system
// uid given (the kernel takes a socket's owner from it), over IPv4 or from
// an IPv6 socket to the mapped address.
uniqueFd connectedClient(unsigned short port, uid_t owner, bool v6) {
  const uid_t before = static_cast<uid_t>(::setfsuid(owner));
  uniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)::setfsuid(before);
  if (!fd.valid()) {
    return fd;
  }
  int connected = -1;
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  return connected == 0 ? std::move(fd) : uniqueFd();
}

const char* kV4Columns =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const char* kV6Columns =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string v4Row(const char* local, const char* remote, const char* state, int uid, int inode) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// The text tables, as /proc/net/tcp and tcp6 print them on a little-endian
// machine; port 8080 is 1F90.
TEST(parseListeners, ListenersOnThePortEachSocketOnce) {
  const std::string v4 =
      std::string(kV4Columns) + v4Row("0100007F:1F90", "00000000:0000", "0A", 1000, 11) +
      v4Row("00000000:1F90", "00000000:0000", "0A", 65534, 12) +
      v4Row("0100007F:1F91", "00000000:0000", "0A", 0, 13) +
      v4Row("0100007F:1F90", "0100007F:D431", "01", 0, 14) +
      v4Row("0200007F:1F90", "00000000:0000", "0A", 0, 15) +
      // Read while the table changed: the first socket again.
      v4Row("0100007F:1F90", "00000000:0000", "0A", 1000, 11) + "   5: garbage\n";
  auto found = parseListeners(v4, AF_INET, 8080);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].to, bound::loopbackAddress);
  EXPECT_EQ(found[0].owner, 1000u);
  EXPECT_EQ(found[0].inode, 11u);
  EXPECT_EQ(found[1].to, bound::anyAddress);
  EXPECT_EQ(found[1].owner, 65534u);

  const std::string v6 = std::string(kV6Columns) +
                         v4Row("00000000000000000000000000000000:1F90",
                               "00000000000000000000000000000000:0000", "0A", 5, 21) +
                         v4Row("0000000000000000FFFF00000100007F:1F90",
                               "00000000000000000000000000000000:0000", "0A", 6, 22) +
                         v4Row("00000000000000000000000001000000:1F90",
                               "00000000000000000000000000000000:0000", "0A", 7, 23);
  found = parseListeners(v6, AF_INET6, 8080);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].to, bound::anyAddress);
  EXPECT_EQ(found[0].owner, 5u);
  EXPECT_EQ(found[1].to, bound::loopbackAddress);
  EXPECT_EQ(found[1].owner, 6u);
}

std::string readAll(const char* path) {
  std::string text;
  uniqueFd table(::open(path, O_RDONLY | O_CLOEXEC));
  char buffer[4096];
  for (ssize_t n; table.valid() && (n = ::read(table.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Both forms of this machine's table, read while other sockets come and go:
// the own listener is there, and every entry for its port is that listener.
TEST(listenersOf, ThisMachinesTableShowsAnOwnListener) {
  unsigned short port = 0;
  uniqueFd own = loopbackListener(port);
  ASSERT_TRUE(own.valid()) << std::strerror(errno);
  const std::uint64_t inode = inodeOf(own.get());

  auto fromNetlink = listenersOf(port);
  ASSERT_TRUE(fromNetlink.ok()) << fromNetlink.error().text;
  const struct {
    const char* name;
    std::vector<listeningSocket> found;
  } forms[] = {{"netlink", *fromNetlink},
               {"text", parseListeners(readAll("/proc/net/tcp"), AF_INET, port)}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    ASSERT_FALSE(form.found.empty());
    for (const auto& entry : form.found) {
      EXPECT_EQ(entry.inode, inode);
      EXPECT_EQ(entry.to, bound::loopbackAddress);
      EXPECT_EQ(entry.owner, ::getuid());
    }
  }
}

tcpEnds v4Ends(const char* local, unsigned short localPort, const char* remote,
               unsigned short remotePort) {
  tcpEnds ends;
  ends.local.family = ends.remote.family = AF_INET;
  ::inet_pton(AF_INET, local, &ends.local.address[0]);
  ::inet_pton(AF_INET, remote, &ends.remote.address[0]);
  ends.local.port = localPort;
  ends.remote.port = remotePort;
  return ends;
}

// 127.0.0.1:54321 to 127.0.0.1:8080 (D431 and 1F90), in each form a table
// row may take.
TEST(parseOwner, TheConnectionWithThoseEndsAndAnOwner) {
  const auto ends = v4Ends("127.0.0.1", 54321, "127.0.0.1", 8080);
  const auto row = [](const char* state, int uid, int inode) {
    return v4Row("0100007F:D431", "0100007F:1F90", state, uid, inode);
  };
  const auto mappedRow = [](const char* state, int uid, int inode) {
    return v4Row("0000000000000000FFFF00000100007F:D431", "0000000000000000FFFF00000100007F:1F90",
                 state, uid, inode);
  };
  const struct {
    const char* name;
    int family;
    std::string rows;
    std::optional<socketOwner> owner;
  } cases[] = {
      {"established", AF_INET, row("01", 1000, 31), socketOwner{1000, 31}},
      {"half_closed_peer", AF_INET, row("08", 1000, 31), socketOwner{1000, 31}},
      {"shown_twice", AF_INET, row("01", 1000, 31) + row("01", 1000, 31), socketOwner{1000, 31}},
      {"two_owners", AF_INET, row("01", 1000, 31) + row("01", 7, 32), std::nullopt},
      {"time_wait", AF_INET, row("06", 0, 0), std::nullopt},
      {"half_open", AF_INET, row("03", 0, 0), std::nullopt},
      {"the_other_direction", AF_INET, v4Row("0100007F:1F90", "0100007F:D431", "01", 5, 33),
       std::nullopt},
      {"a_listener_on_the_local_end", AF_INET, v4Row("0100007F:D431", "00000000:0000", "0A", 5, 34),
       std::nullopt},
      {"another_local_address", AF_INET, v4Row("0200007F:D431", "0100007F:1F90", "01", 5, 35),
       std::nullopt},
      {"ipv6_socket_on_the_mapped_address", AF_INET6, mappedRow("01", 1000, 36),
       socketOwner{1000, 36}},
      {"not_yet_accepted", AF_INET, row("01", 1000, 0), socketOwner{1000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = (c.family == AF_INET ? kV4Columns : kV6Columns) + c.rows;
    auto got = parseOwner(text, c.family, ends);
    ASSERT_EQ(got.has_value(), c.owner.has_value());
    if (got) {
      EXPECT_EQ(got->uid, c.owner->uid);
      EXPECT_EQ(got->inode, c.owner->inode);
    }
  }
}

// The table is read a piece at a time, and a read may end anywhere in a
// row: split at every byte, and in three, the rows read as from the whole.
TEST(parseOwner, ARowSplitBetweenTwoReadsReadsAsWhole) {
  const auto ends = v4Ends("127.0.0.1", 54321, "127.0.0.1", 8080);
  const std::string text = std::string(kV4Columns) +
                           v4Row("0100007F:1F90", "00000000:0000", "0A", 1000, 11) +
                           v4Row("0100007F:D431", "0100007F:1F90", "01", 1000, 31) +
                           v4Row("0100007F:1F90", "0100007F:D431", "01", 7, 32) +
                           // The last line without its line feed.
                           v4Row("00000000:1F90", "00000000:0000", "0A", 65534, 12);
  const std::string_view whole = std::string_view(text).substr(0, text.size() - 1);
  for (std::size_t at = 0; at <= whole.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string_view halves[] = {whole.substr(0, at), whole.substr(at)};
    auto owner = parseOwner(halves, AF_INET, ends);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->inode, 31u);
    auto listeners = parseListeners(halves, AF_INET, 8080);
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].inode, 11u);
    EXPECT_EQ(listeners[1].inode, 12u);
    const std::string_view thirds[] = {whole.substr(0, at / 2), whole.substr(at / 2, at - at / 2),
                                       whole.substr(at)};
    EXPECT_EQ(parseListeners(thirds, AF_INET, 8080).size(), 2u);
  }
}

// A line far longer than any row is no row, whole or split, and the rows
// around it still count.
TEST(parseListeners, AnOverlongLineIsPassedOverAndTheRowsAroundItCount) {
  const std::string text =
      std::string(kV4Columns) + v4Row("0100007F:1F90", "00000000:0000", "0A", 1000, 11) +
      std::string(5000, '7') + "\n" + v4Row("00000000:1F90", "00000000:0000", "0A", 65534, 12);
  EXPECT_EQ(parseListeners(text, AF_INET, 8080).size(), 2u);
  for (std::size_t at : {std::size_t{200}, std::size_t{1000}, std::size_t{3000}}) {
    const std::string_view halves[] = {std::string_view(text).substr(0, at),
                                       std::string_view(text).substr(at)};
    EXPECT_EQ(parseListeners(halves, AF_INET, 8080).size(), 2u) << at;
  }
}

// The ends of an IPv6 socket on mapped addresses name the same connection
// as an IPv4 row of the table, and an IPv6 row of its own form.
TEST(parseOwner, MappedEndsFindTheirConnectionInEitherTable) {
  tcpEnds ends;
  ends.local.family = ends.remote.family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", ends.local.address.data());
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", ends.remote.address.data());
  ends.local.port = 54321;
  ends.remote.port = 8080;
  const std::string v4 =
      std::string(kV4Columns) + v4Row("0100007F:D431", "0100007F:1F90", "01", 1000, 41);
  auto got = parseOwner(v4, AF_INET, ends);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->inode, 41u);
  const std::string v6 =
      std::string(kV6Columns) + v4Row("0000000000000000FFFF00000100007F:D431",
                                      "0000000000000000FFFF00000100007F:1F90", "01", 1000, 42);
  got = parseOwner(v6, AF_INET6, ends);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->inode, 42u);
  // A plain IPv6 address has no IPv4 form.
  ::inet_pton(AF_INET6, "::1", ends.local.address.data());
  EXPECT_FALSE(parseOwner(v4, AF_INET, ends));
}

// A server's peers, each seen from the peer's own socket: port 8080 is the
// server's, the ports before it the peers'.
tcpEnds peerEnds(unsigned short peerPort) {
  return v4Ends("127.0.0.1", peerPort, "127.0.0.1", 8080);
}

std::string peerRow(const char* peerPort, const char* state, int uid, int inode) {
  return v4Row((std::string("0100007F:") + peerPort).c_str(), "0100007F:1F90", state, uid, inode);
}

// One reading of the table answers every connection that waits for it:
// own and other owners, a socket no process holds, one not in the table,
// two owners for one socket, a row that only looks like one of them.
TEST(textOwners, OneReadingAnswersEveryConnectionSought) {
  textOwners owners;
  for (unsigned short port : {0xD431, 0xD432, 0xD433, 0xD434, 0xD435, 0xD436}) {
    owners.want(peerEnds(port));
  }
  const std::string text =
      std::string(kV4Columns) + v4Row("0100007F:1F90", "00000000:0000", "0A", 1000, 10) +
      peerRow("D431", "01", 1000, 31) + peerRow("D432", "01", kOtherUid, 32) +
      peerRow("D433", "01", 1000, 0) + peerRow("D435", "01", 1000, 35) +
      peerRow("D435", "01", kOtherUid, 36) +
      // The server's own side of the connection, and a time-wait remainder.
      v4Row("0100007F:1F90", "0100007F:D436", "01", 1000, 40) + peerRow("D436", "06", 0, 0);
  owners.startTable(AF_INET);
  owners.take(text);
  owners.finishTable();
  const struct {
    unsigned short port;
    std::optional<socketOwner> owner;
  } expected[] = {
      {0xD431, socketOwner{1000, 31}}, {0xD432, socketOwner{kOtherUid, 32}},
      {0xD433, socketOwner{1000, 0}},  {0xD434, std::nullopt},
      {0xD435, std::nullopt},          {0xD436, std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.port);
    auto got = owners.ownerOf(peerEnds(e.port));
    ASSERT_EQ(got.has_value(), e.owner.has_value());
    if (got) {
      EXPECT_EQ(got->uid, e.owner->uid);
      EXPECT_EQ(got->inode, e.owner->inode);
    }
  }
  // Never sought: nothing, even with a row in the table.
  EXPECT_FALSE(owners.ownerOf(v4Ends("127.0.0.1", 0xD431, "127.0.0.1", 8081)));
}

// Split at every byte, the table reads as whole; a socket added between
// the pieces is found when its row comes after the split, and an IPv4
// connection held by an IPv6 socket is found in the IPv6 table.
TEST(textOwners, PiecesAndSocketsAddedBetweenThem) {
  const std::string v4 = std::string(kV4Columns) + peerRow("D431", "01", 1000, 31) +
                         peerRow("D432", "01", kOtherUid, 32);
  const std::string v6 =
      std::string(kV6Columns) + v4Row("0000000000000000FFFF00000100007F:D433",
                                      "0000000000000000FFFF00000100007F:1F90", "01", 1000, 33);
  for (std::size_t at = 0; at <= v4.size(); ++at) {
    SCOPED_TRACE(at);
    textOwners owners;
    owners.want(peerEnds(0xD431));
    owners.startTable(AF_INET);
    owners.take(std::string_view(v4).substr(0, at));
    owners.want(peerEnds(0xD432));
    owners.want(peerEnds(0xD433));
    owners.take(std::string_view(v4).substr(at));
    owners.finishTable();
    owners.startTable(AF_INET6);
    owners.take(v6);
    owners.finishTable();
    auto first = owners.ownerOf(peerEnds(0xD431));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->inode, 31u);
    // A row is read once its line feed has come: only a split after the
    // last one has read the second row before its socket was sought.
    EXPECT_EQ(owners.ownerOf(peerEnds(0xD432)).has_value(), at < v4.size());
    auto mappedOne = owners.ownerOf(peerEnds(0xD433));
    ASSERT_TRUE(mappedOne);
    EXPECT_EQ(mappedOne->inode, 33u);
  }
}

// This machine's tables: a connection of this account and one made under
// another uid, both found by one reading.
TEST(textOwners, ThisMachinesTablesShowBothPeers) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "making another user's socket needs root";
  }
  unsigned short port = 0;
  uniqueFd listener = loopbackListener(port);
  ASSERT_TRUE(listener.valid());
  uniqueFd own = connectedClient(port, ::getuid(), false);
  uniqueFd other = connectedClient(port, kOtherUid, true);
  ASSERT_TRUE(own.valid() && other.valid());
  textOwners owners;
  std::vector<tcpEnds> sought;
  for (int fd : {own.get(), other.get()}) {
    auto ends = endsOf(fd);
    ASSERT_TRUE(ends.ok()) << ends.error().text;
    sought.push_back(*ends);
    owners.want(*ends);
  }
  std::size_t pieces = 0;
  auto read = readTextTables(owners, [&] { ++pieces; });
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_GE(pieces, 2u);
  auto ownOwner = owners.ownerOf(sought[0]);
  ASSERT_TRUE(ownOwner);
  EXPECT_EQ(ownOwner->uid, ::getuid());
  EXPECT_EQ(ownOwner->inode, inodeOf(own.get()));
  auto otherOwner = owners.ownerOf(sought[1]);
  ASSERT_TRUE(otherOwner);
  EXPECT_EQ(otherOwner->uid, kOtherUid);
  EXPECT_EQ(otherOwner->inode, inodeOf(other.get()));
}

// Run under the preloaded refusal of netlink (tests/support/netlink_refusal.cpp,
// which the tests' build runs this case under in each of its ways): every
// failure on the netlink way falls back to the text form, and when the text
// form is refused too, the error names both reasons.
TEST(withoutNetlink, EveryFailureFallsBackToTheTextForm) {
  const char* how = std::getenv("TORMEL_NETLINK_REFUSAL");
  if (how == nullptr) {
    GTEST_SKIP() << "runs under the netlink refusal only";
  }
  unsigned short port = 0;
  uniqueFd listener = loopbackListener(port);
  ASSERT_TRUE(listener.valid());
  uniqueFd client = connectedClient(port, ::getuid(), false);
  ASSERT_TRUE(client.valid());
  auto ends = endsOf(client.get());
  ASSERT_TRUE(ends.ok());
  auto overNetlink = ownerOverNetlink(*ends);
  ASSERT_FALSE(overNetlink.ok()) << how;
  EXPECT_THAT(overNetlink.error().text, ::testing::StartsWith("socket table: netlink "));

  auto listeners = listenersOf(port);
  auto owner = ownerOf(*ends);
  if (std::getenv("TORMEL_TEXT_TABLES_REFUSED") != nullptr) {
    ASSERT_FALSE(listeners.ok());
    EXPECT_THAT(listeners.error().text,
                ::testing::MatchesRegex("socket table: netlink .*; open /proc/net/tcp: .*"));
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.error().text, listeners.error().text);
    return;
  }
  ASSERT_TRUE(listeners.ok()) << listeners.error().text;
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ((*listeners)[0].inode, inodeOf(listener.get()));
  ASSERT_TRUE(owner.ok()) << owner.error().text;
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ((*owner)->inode, inodeOf(client.get()));
}

// Over real sockets: the accepting side learns the client's owner, and the
// client the owner of the accepted socket, once it has been accepted.
TEST(peerOwner, EachSideSeesTheOwnerOfTheOther) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "making another user's socket needs root";
  }
  const struct {
    const char* name;
    uid_t client;
    bool v6;
  } cases[] = {
      {"own_ipv4", ::getuid(), false},
      {"other_ipv4", kOtherUid, false},
      {"other_ipv6_mapped", kOtherUid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned short port = 0;
    uniqueFd listener = loopbackListener(port);
    ASSERT_TRUE(listener.valid());
    uniqueFd client = connectedClient(port, c.client, c.v6);
    ASSERT_TRUE(client.valid()) << std::strerror(errno);

    uniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    auto seenByServer = peerOwner(accepted.get());
    ASSERT_TRUE(seenByServer.ok()) << seenByServer.error().text;
    ASSERT_TRUE(seenByServer->has_value());
    EXPECT_EQ((*seenByServer)->uid, c.client);
    EXPECT_EQ((*seenByServer)->inode, inodeOf(client.get()));

    auto seenByClient = peerOwner(client.get());
    ASSERT_TRUE(seenByClient.ok()) << seenByClient.error().text;
    ASSERT_TRUE(seenByClient->has_value());
    EXPECT_EQ((*seenByClient)->uid, ::getuid());
    EXPECT_EQ((*seenByClient)->inode, inodeOf(accepted.get()));
  }
}

TEST(peerOwner, AClientThatIsGoneHasNoOwner) {
  unsigned short port = 0;
  uniqueFd listener = loopbackListener(port);
  ASSERT_TRUE(listener.valid());
  uniqueFd client = connectedClient(port, ::getuid(), false);
  ASSERT_TRUE(client.valid());
  // A reset takes the client's socket out of the table at once.
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  client.reset();
  uniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  auto seen = peerOwner(accepted.get());
  // Either the accepted socket no longer has a peer address, or the table
  // shows no socket of the peer's.
  if (seen.ok()) {
    EXPECT_FALSE(seen->has_value());
  }
}

}  // namespace
}  // namespace tormel::sockettable
