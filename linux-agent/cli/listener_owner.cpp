#include "cli/listener_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "unique_fd.h"

namespace tormel::cli {

namespace {

Error tableError(const char* step, int err) {
  return makeError(fmt::format("socket table: {}: {}", step, std::strerror(err)));
}

// Whether the IPv6 socket answers IPv4 too; absent means it does.
bool onlyIPv6(const nlmsghdr* header, const inet_diag_msg* message) {
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY &&
        RTA_PAYLOAD(attribute) >= sizeof(std::uint8_t)) {
      return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
    }
  }
  return false;
}

// Where a listener in the table is bound, as far as 127.0.0.1 is concerned.
std::optional<listeningSocket::bound> reach(const nlmsghdr* header, const inet_diag_msg* message) {
  const std::uint32_t* address = message->id.idiag_src;
  if (message->idiag_family == AF_INET) {
    if (address[0] == htonl(INADDR_LOOPBACK)) {
      return listeningSocket::bound::loopbackAddress;
    }
    if (address[0] == htonl(INADDR_ANY)) {
      return listeningSocket::bound::anyAddress;
    }
    return std::nullopt;
  }
  if (message->idiag_family != AF_INET6 || address[0] != 0 || address[1] != 0) {
    return std::nullopt;
  }
  if (address[2] == htonl(0xffff) && address[3] == htonl(INADDR_LOOPBACK)) {
    return listeningSocket::bound::loopbackAddress;
  }
  if (address[2] == 0 && address[3] == 0 && !onlyIPv6(header, message)) {
    return listeningSocket::bound::anyAddress;
  }
  return std::nullopt;
}

// Appends the family's listeners on port to found.
Status dumpFamily(int family, unsigned short port, std::vector<listeningSocket>& found) {
  uniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (link.get() < 0) {
    return tableError("socket", errno);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  ask.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return tableError("send", errno);
  }

  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t got = ::recv(link.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tableError("receive", errno);
    }
    if (got == 0) {
      return makeError("socket table: the kernel ended the answer early");
    }
    auto left = static_cast<unsigned int>(got);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        return {};
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // An IPv6-less kernel has no table for the family: nothing listens there.
        if (family == AF_INET6 && failure->error == -ENOENT) {
          return {};
        }
        return tableError("dump", -failure->error);
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (message->idiag_state != TCP_LISTEN || ntohs(message->id.idiag_sport) != port) {
        continue;
      }
      if (auto bound = reach(header, message)) {
        found.push_back({*bound, static_cast<uid_t>(message->idiag_uid)});
      }
    }
  }
}

}  // namespace

Result<std::vector<listeningSocket>> listenersOf(unsigned short port) {
  std::vector<listeningSocket> found;
  for (int family : {AF_INET, AF_INET6}) {
    TORMEL_TRY(dumpFamily(family, port, found));
  }
  return found;
}

bool servedBy(const std::vector<listeningSocket>& listeners, uid_t owner) {
  for (auto kind : {listeningSocket::bound::loopbackAddress, listeningSocket::bound::anyAddress}) {
    bool any = false;
    bool allOwned = true;
    for (const auto& listener : listeners) {
      if (listener.to == kind) {
        any = true;
        allOwned = allOwned && listener.owner == owner;
      }
    }
    if (any) {
      return allOwned;
    }
  }
  return false;
}

Status checkOwnListener(unsigned short port) {
  TORMEL_TRY_ASSIGN(const auto listeners, listenersOf(port));
  if (!servedBy(listeners, ::getuid())) {
    return makeError(fmt::format("127.0.0.1:{} is not served by this user's agent", port));
  }
  return {};
}

}  // namespace tormel::cli
