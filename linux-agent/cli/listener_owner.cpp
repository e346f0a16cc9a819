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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "localstate/files.h"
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

// Where a listener bound to address (one word for IPv4, four for IPv6, as
// they lie in memory) stands as far as 127.0.0.1 is concerned.
std::optional<listeningSocket::bound> boundOf(int family, const std::uint32_t* address,
                                              bool ipv6Only) {
  if (family == AF_INET) {
    if (address[0] == htonl(INADDR_LOOPBACK)) {
      return listeningSocket::bound::loopbackAddress;
    }
    if (address[0] == htonl(INADDR_ANY)) {
      return listeningSocket::bound::anyAddress;
    }
    return std::nullopt;
  }
  if (family != AF_INET6 || address[0] != 0 || address[1] != 0) {
    return std::nullopt;
  }
  if (address[2] == htonl(0xffff) && address[3] == htonl(INADDR_LOOPBACK)) {
    return listeningSocket::bound::loopbackAddress;
  }
  if (address[2] == 0 && address[3] == 0 && !ipv6Only) {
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
      if (auto bound =
              boundOf(message->idiag_family, message->id.idiag_src, onlyIPv6(header, message))) {
        found.push_back({*bound, static_cast<uid_t>(message->idiag_uid)});
      }
    }
  }
}

// One address of the text table: the kernel prints each 32-bit word of the
// address as it lies in memory, so the words go back into memory unchanged.
bool parseTableAddress(std::string_view hex, std::uint32_t (&words)[4], std::size_t count) {
  if (hex.size() != count * 8) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::string word(hex.substr(i * 8, 8));
    char* end = nullptr;
    unsigned long value = std::strtoul(word.c_str(), &end, 16);
    if (end != word.c_str() + 8) {
      return false;
    }
    words[i] = static_cast<std::uint32_t>(value);
  }
  return true;
}

// The text tables grow with every socket of the machine, far past the
// limit that the program's own files have.
constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;

// Systems without sock_diag (an emulator, a filter on netlink) still have
// the text tables. They do not say whether an IPv6 socket is IPv6-only, so
// one bound to :: counts as taking IPv4 too: a foreign one then makes the
// port count as not the user's, never the other way round.
Result<std::vector<listeningSocket>> listenersFromText(unsigned short port) {
  std::vector<listeningSocket> found;
  const std::pair<const char*, int> tables[] = {{"/proc/net/tcp", AF_INET},
                                                {"/proc/net/tcp6", AF_INET6}};
  for (const auto& [path, family] : tables) {
    auto text = localstate::readWholeFile(path, kMaxTableBytes);
    if (!text) {
      if (family == AF_INET6) {
        continue;  // no IPv6 in this kernel
      }
      return makeError("socket table: " + text.error().text);
    }
    auto more = parseSocketTable(*text, family, port);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

}  // namespace

std::vector<listeningSocket> parseSocketTable(std::string_view text, int family,
                                              unsigned short port) {
  std::vector<listeningSocket> found;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the column names
  const std::size_t words = family == AF_INET6 ? 4 : 1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) {
      continue;
    }
    std::uint32_t address[4] = {};
    const std::string portText = local.substr(colon + 1);
    char* end = nullptr;
    unsigned long localPort = std::strtoul(portText.c_str(), &end, 16);
    if (portText.empty() || *end != '\0' || localPort != port ||
        !parseTableAddress(std::string_view(local).substr(0, colon), address, words)) {
      continue;
    }
    // The text table does not say whether a socket is IPv6-only.
    auto bound = boundOf(family, address, false);
    if (bound) {
      found.push_back({*bound, static_cast<uid_t>(uid)});
    }
  }
  return found;
}

Result<std::vector<listeningSocket>> listenersOf(unsigned short port) {
  {
    uniqueFd probe(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (probe.get() < 0 &&
        (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT || errno == EACCES || errno == EPERM)) {
      return listenersFromText(port);
    }
  }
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
