/*
 * Tests who may serve the agent's loopback port, both on real sockets read back through the
 * kernel's table and on hand-made lists given straight to servedBy. The socket tests open
 * listeners as this user or as nobody, then pass the port the system picked to checkOwnListener
 * and compare its verdict and error text. A listener holds its socket only while the object lives,
 * so it has to stay in scope until the port has been judged. Tests that need another user's socket
 * skip themselves unless run as root.
 */
#include "cli/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/account.h"
#include "cli/local_client.h"
#include "localstate/session.h"
#include "testsupport.h"

namespace tormel::cli {
namespace {

constexpr uid_t kNobody = 65534;

enum class where { v4Loopback, v4Any, v6Any, v6AnyOnly, v6Mapped };

struct listenerSpec {
  where at;
  bool foreign;  // made under another user's file-system uid
};

// A listening socket on 127.0.0.1's port (0: the system picks), owned by
// this user or, when foreign, by nobody; the kernel takes a socket's owner
// from the file-system uid of the thread that makes it.
class listener {
 public:
  // A step that fails is not thrown but leaves ok_ false, so a test has to look at ok() before it
  // relies on port().
  listener(const listenerSpec& spec, unsigned short port) {
    const bool v6 =
        spec.at == where::v6Any || spec.at == where::v6AnyOnly || spec.at == where::v6Mapped;
    // setfsuid returns the previous id, which is put back right after socket(): the owner is fixed
    // by then, and the rest of the test must run under its usual id.
    const uid_t before = static_cast<uid_t>(::setfsuid(spec.foreign ? kNobody : ::getuid()));
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::setfsuid(before);
    if (fd_ < 0) {
      return;
    }
    int on = 1;
    if (v6) {
      // Set either way rather than only for v6AnyOnly, since the default for new sockets is a
      // system setting; it has to be done before bind.
      int only = spec.at == where::v6AnyOnly ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      if (spec.at == where::v6Mapped) {
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
      }
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(spec.at == where::v4Loopback ? INADDR_LOOPBACK : INADDR_ANY);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Not reached after a failed bind: listen on an unbound socket would make the kernel pick a
    // port itself and hide the failure.
    ok_ = ok_ && ::listen(fd_, 4) == 0;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // When port 0 was asked for, the real number exists only after bind, so it is read back;
    // sockaddr_storage has room for either family.
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
  }
  ~listener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor a second time.
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  bool ok() const { return ok_; }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  unsigned short port_ = 0;
};

struct tableCase {
  const char* name;
  std::vector<listenerSpec> listeners;
  bool served;
};

TEST(checkOwnListener, OnlyTheCallersListenerServesTheAddress) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "making another user's socket needs root";
  }
  const tableCase cases[] = {
      {"own_loopback", {{where::v4Loopback, false}}, true},
      {"own_any_address", {{where::v4Any, false}}, true},
      {"own_ipv6_dual_stack", {{where::v6Any, false}}, true},
      {"own_mapped_loopback", {{where::v6Mapped, false}}, true},
      {"foreign_loopback", {{where::v4Loopback, true}}, false},
      {"foreign_any_address", {{where::v4Any, true}}, false},
      {"foreign_ipv6_dual_stack", {{where::v6Any, true}}, false},
      {"foreign_mapped_loopback", {{where::v6Mapped, true}}, false},
      // An IPv6-only socket takes no IPv4 connection, whoever owns it.
      {"foreign_ipv6_only", {{where::v6AnyOnly, true}}, false},
      {"own_loopback_beside_foreign_ipv6_only",
       {{where::v4Loopback, false}, {where::v6AnyOnly, true}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer because a listener can be neither copied nor moved, and kept until the check
    // below so that the sockets stay open.
    std::vector<std::unique_ptr<listener>> made;
    // The first listener gets a port from the system and the next ones reuse it: if the IPv4 one
    // lands on 40000, the IPv6-only one is bound to 40000 as well.
    unsigned short port = 0;
    for (const auto& spec : c.listeners) {
      made.push_back(std::make_unique<listener>(spec, port));
      ASSERT_TRUE(made.back()->ok()) << std::strerror(errno);
      port = made.back()->port();
    }
    Status got = checkOwnListener(port);
    if (c.served) {
      EXPECT_TRUE(got.ok()) << got.error().text;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text,
                "127.0.0.1:" + std::to_string(port) + " is not served by this user's agent");
    }
  }
}

// In a user namespace without a uid map, the caller and nobody (like every
// account outside) both show as the overflow uid: nobody's listener would
// pass for the caller's and get the token. There the command line neither
// judges a listener nor talks to one.
TEST(checkOwnListener, NoneServesWhereUidsCannotBeToldApart) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "making another user's socket needs root";
  }
  listener foreign({where::v4Loopback, true}, 0);
  ASSERT_TRUE(foreign.ok()) << std::strerror(errno);
  // This session leads to nobody's socket, so askAgent would send the token there if it connected
  // without checking.
  const localstate::session theirs{localstate::sessionURL(foreign.port(), std::string(64, 'a')),
                                   std::string(64, 'a'), ""};
  // The foreign socket is made before entering the namespace, while root can still take on
  // nobody's id. Both outcomes come back in one string, the listener check's first.
  const auto said = testing::inUnmappedNamespace([&] {
    const Status listened = checkOwnListener(foreign.port());
    const auto asked = askAgent(theirs, "/api/send", localstate::json::object());
    return (listened ? std::string("served") : listened.error().text) + "\n" +
           (asked ? std::string("asked") : asked.error().text);
  });
  if (!said) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  // This exact text shows that the uid check refused, not the look at the table, whose error would
  // name the port.
  const std::string refusal(account::kIndistinct);
  EXPECT_EQ(*said, refusal + "\n" + refusal);
}

// The inner scope closes the socket before the check, so the port is one that was just free, and
// servedBy answers false for an empty list.
TEST(checkOwnListener, APortNobodyListensOnIsNotServed) {
  unsigned short port = 0;
  {
    listener gone({where::v4Loopback, false}, 0);
    ASSERT_TRUE(gone.ok());
    port = gone.port();
  }
  Status got = checkOwnListener(port);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "127.0.0.1:" + std::to_string(port) + " is not served by this user's agent");
}

using bound = listeningSocket::bound;

// Listeners the kernel does not let two users hold at once, for the rule
// alone: one bound to the address itself is what a connection reaches.
TEST(servedBy, TheListenerOnTheAddressItselfDecides) {
  // Uid 7 is the owner asked about and 9 a stranger. With 7 on the loopback address and 9 on the
  // wildcard, servedBy returns true after the loopback pass and never weighs the wildcard; with
  // both on loopback, the 9 turns the answer to false.
  const struct {
    const char* name;
    std::vector<listeningSocket> listeners;
    bool served;
  } cases[] = {
      {"none", {}, false},
      {"own_exact_foreign_wildcard", {{bound::loopbackAddress, 7}, {bound::anyAddress, 9}}, true},
      {"foreign_exact_own_wildcard", {{bound::loopbackAddress, 9}, {bound::anyAddress, 7}}, false},
      {"own_and_foreign_exact", {{bound::loopbackAddress, 7}, {bound::loopbackAddress, 9}}, false},
      {"own_wildcards", {{bound::anyAddress, 7}, {bound::anyAddress, 7}}, true},
      {"own_and_foreign_wildcard", {{bound::anyAddress, 7}, {bound::anyAddress, 9}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(servedBy(c.listeners, 7), c.served);
  }
}

}  // namespace
}  // namespace tormel::cli
