#include "sockettable/socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/sys.h"

namespace tormel::sockettable {

namespace {

Error tableError(const char* step, int err) {
  return makeError(fmt::format("socket table: netlink {}: {}", step, std::strerror(err)), err);
}

Error malformed() {
  return makeError("socket table: netlink answer is malformed");
}

// Whether an IPv6 listener on :: takes IPv4 connections too (IPV6_V6ONLY
// off), as a listener on 0.0.0.0 would.
enum class dualStack { yes, no };

// The kernel's answer for an IPv6 socket; without the attribute it is
// dual-stack.
dualStack dualStackOf(const nlmsghdr* header, const inet_diag_msg* message) {
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY &&
        RTA_PAYLOAD(attribute) >= sizeof(std::uint8_t)) {
      return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0 ? dualStack::no
                                                                         : dualStack::yes;
    }
  }
  return dualStack::yes;
}

// Where a listener bound to address stands as far as 127.0.0.1 is
// concerned.
std::optional<listeningSocket::bound> boundOf(int family, const std::uint32_t* address,
                                              dualStack stack) {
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
  if (address[2] == 0 && address[3] == 0 && stack == dualStack::yes) {
    return listeningSocket::bound::anyAddress;
  }
  return std::nullopt;
}

// An IPv4 end in the form an IPv6 socket on ::ffff:a.b.c.d shows it.
tcpEnd mapped(const tcpEnd& end) {
  if (end.family != AF_INET) {
    return end;
  }
  tcpEnd out;
  out.family = AF_INET6;
  out.address = {0, 0, htonl(0xffff), end.address[0]};
  out.port = end.port;
  return out;
}

bool isMapped(const tcpEnd& end) {
  return end.family == AF_INET6 && end.address[0] == 0 && end.address[1] == 0 &&
         end.address[2] == htonl(0xffff);
}

// The end as a socket of family shows it: an IPv4 end and an IPv6-mapped
// one are the same end in either family; nothing for other IPv6 ends in
// the IPv4 family.
std::optional<tcpEnd> inFamily(const tcpEnd& end, int family) {
  if (end.family == family) {
    return end;
  }
  if (family == AF_INET6 && end.family == AF_INET) {
    return mapped(end);
  }
  if (family == AF_INET && isMapped(end)) {
    tcpEnd out;
    out.family = AF_INET;
    out.address = {end.address[3], 0, 0, 0};
    out.port = end.port;
    return out;
  }
  return std::nullopt;
}

bool sameEnd(const std::optional<tcpEnd>& a, int family, const std::uint32_t* address,
             unsigned short port) {
  const std::size_t words = family == AF_INET6 ? 4 : 1;
  if (!a || a->family != family || a->port != port) {
    return false;
  }
  for (std::size_t i = 0; i < words; ++i) {
    if (a->address[i] != address[i]) {
      return false;
    }
  }
  return true;
}

// Sockets of these states are a time-wait remainder or a half-open request,
// which no process owns, or a listener, which is not one end of a
// connection.
bool connectedState(unsigned state) {
  return state != TCP_LISTEN && state != TCP_TIME_WAIT && state != TCP_SYN_RECV &&
         state != TCP_CLOSE && state != 12 /* TCP_NEW_SYN_RECV */;
}

Result<uniqueFd> diagSocket() {
  return sys::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
}

// Every socket that matches the request, or the one socket with its ends.
enum class requestScope { dump, exact };

Status sendRequest(int link, const inet_diag_req_v2& request, requestScope scope) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags =
      static_cast<std::uint16_t>(NLM_F_REQUEST | (scope == requestScope::dump ? NLM_F_DUMP : 0));
  ask.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto sent = sys::sendTo(link, std::span(reinterpret_cast<const char*>(&ask), sizeof ask), 0,
                          reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (!sent) {
    return tableError("send", sent.error().code);
  }
  return {};
}

// Reads the kernel's answer and hands each socket message to each; stops
// at the end of the answer. A kernel that has no table for the family (no
// IPv6) or no such socket answers ENOENT, which counts as an empty answer.
template <class Each>
Status readAnswer(int link, Each each) {
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    auto got = sys::receive(link, buffer, 0);
    if (!got) {
      return tableError("receive", got.error().code);
    }
    if (*got == 0) {
      return makeError("socket table: netlink answer ended early");
    }
    auto left = static_cast<unsigned int>(*got);
    auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        return {};
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return malformed();
        }
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (failure->error == 0 || failure->error == -ENOENT) {
          return {};
        }
        return tableError("dump", -failure->error);
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        continue;
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return malformed();
      }
      if (!each(header, static_cast<const inet_diag_msg*>(NLMSG_DATA(header)))) {
        return {};
      }
    }
    // Bytes that make no whole message: the answer cannot be trusted.
    if (left != 0) {
      return malformed();
    }
  }
}

// Appends the family's listeners on port to found, each inode once.
Status dumpListeners(int family, unsigned short port, std::vector<listeningSocket>& found,
                     std::set<std::uint64_t>& seen) {
  auto link = diagSocket();
  if (!link) {
    return tableError("socket", link.error().code);
  }
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << TCP_LISTEN;
  request.id.idiag_sport = htons(port);
  TORMEL_TRY(sendRequest(link->get(), request, requestScope::dump));
  return readAnswer(link->get(), [&](const nlmsghdr* header, const inet_diag_msg* message) {
    if (message->idiag_state != TCP_LISTEN || ntohs(message->id.idiag_sport) != port) {
      return true;
    }
    auto bound =
        boundOf(message->idiag_family, message->id.idiag_src, dualStackOf(header, message));
    if (bound && (message->idiag_inode == 0 || seen.insert(message->idiag_inode).second)) {
      found.push_back({*bound, static_cast<uid_t>(message->idiag_uid), message->idiag_inode});
    }
    return true;
  });
}

// The socket with exactly these ends, asked of the kernel over link in one
// family's form.
Result<std::optional<socketOwner>> lookUp(int link, const tcpEnds& ends) {
  const std::size_t words = ends.local.family == AF_INET6 ? 4 : 1;
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(ends.local.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(ends.local.port);
  request.id.idiag_dport = htons(ends.remote.port);
  for (std::size_t i = 0; i < words; ++i) {
    request.id.idiag_src[i] = ends.local.address[i];
    request.id.idiag_dst[i] = ends.remote.address[i];
  }
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  TORMEL_TRY(sendRequest(link, request, requestScope::exact));
  std::optional<socketOwner> found;
  TORMEL_TRY(readAnswer(link, [&](const nlmsghdr*, const inet_diag_msg* message) {
    // The kernel's look-up falls back to a listener on the local end when
    // no connection has these ends; only the connection itself counts.
    const int family = message->idiag_family;
    if (connectedState(message->idiag_state) &&
        sameEnd(inFamily(ends.local, family), family, message->id.idiag_src,
                ntohs(message->id.idiag_sport)) &&
        sameEnd(inFamily(ends.remote, family), family, message->id.idiag_dst,
                ntohs(message->id.idiag_dport))) {
      found = socketOwner{static_cast<uid_t>(message->idiag_uid), message->idiag_inode};
    }
    return false;
  }));
  return found;
}

// One address of the text table: the kernel prints each 32-bit word of the
// address as it lies in memory, so the words go back into memory unchanged.
bool parseTableAddress(std::string_view hex, std::uint32_t (&words)[4], std::size_t count) {
  if (hex.size() != count * 8) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t value = 0;
    auto word = hex.substr(i * 8, 8);
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (ec != std::errc() || end != word.data() + word.size()) {
      return false;
    }
    words[i] = value;
  }
  return true;
}

template <class Number>
bool parseNumber(std::string_view text, Number& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// One row of the text table, the columns this module reads.
struct tableRow {
  std::uint32_t local[4] = {};
  unsigned short localPort = 0;
  std::uint32_t remote[4] = {};
  unsigned short remotePort = 0;
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

bool parseEnd(std::string_view text, std::size_t words, std::uint32_t (&address)[4],
              unsigned short& port) {
  const auto colon = text.find(':');
  return colon != std::string_view::npos &&
         parseTableAddress(text.substr(0, colon), address, words) &&
         parseNumber(text.substr(colon + 1), port, 16);
}

// "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<tableRow> parseRow(std::string_view line, int family) {
  std::string_view fields[10];
  std::size_t count = 0;
  while (count < 10) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    line.remove_prefix(start);
    const auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  const std::size_t words = family == AF_INET6 ? 4 : 1;
  tableRow row;
  if (count < 10 || !parseEnd(fields[1], words, row.local, row.localPort) ||
      !parseEnd(fields[2], words, row.remote, row.remotePort) ||
      !parseNumber(fields[3], row.state, 16) || !parseNumber(fields[7], row.uid, 10) ||
      !parseNumber(fields[9], row.inode, 10)) {
    return std::nullopt;
  }
  return row;
}

// Takes a table's text piece by piece and hands the match each row after
// the column names that it may want; a line that does not parse is passed
// over. A match has mayBe(line), a quick look at the line's text, and
// take(row).
template <class Match>
class rowReader {
 public:
  rowReader(int family, Match& match) : family_(family), match_(match) {}

  void take(std::string_view piece) {
    while (!piece.empty()) {
      const auto end = piece.find('\n');
      if (end == std::string_view::npos) {
        // Rows are short; a longer line is no row and is not kept.
        if (partial_.size() + piece.size() <= kLongestLine) {
          partial_.append(piece);
        } else {
          overlong_ = true;
        }
        return;
      }
      if (partial_.empty() && !overlong_) {
        line(piece.substr(0, end));
      } else if (!overlong_ && partial_.size() + end <= kLongestLine) {
        partial_.append(piece.substr(0, end));
        line(partial_);
      }
      partial_.clear();
      overlong_ = false;
      piece.remove_prefix(end + 1);
    }
  }

  // The last line, when the text does not end with a line feed.
  void finish() {
    if (!partial_.empty() && !overlong_) {
      line(partial_);
    }
    partial_.clear();
    overlong_ = false;
  }

 private:
  static constexpr std::size_t kLongestLine = 1024;

  void line(std::string_view text) {
    if (std::exchange(first_, false) || !match_.mayBe(text)) {
      return;
    }
    if (auto row = parseRow(text, family_)) {
      match_.take(*row);
    }
  }

  int family_;
  Match& match_;
  std::string partial_;
  bool overlong_ = false;
  bool first_ = true;
};

// Each row after the column names.
template <class Match>
void forEachRow(std::span<const std::string_view> pieces, int family, Match& match) {
  rowReader<Match> reader(family, match);
  for (std::string_view piece : pieces) {
    reader.take(piece);
  }
  reader.finish();
}

// The text tables grow with every socket of the machine: they are read a
// piece at a time and never held whole, and reading ends at this size.
constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;

// Hands each piece of a text table to each; false when the file is not
// there (no IPv6).
template <class Each>
Result<bool> forEachPiece(const char* path, Each each) {
  auto fd = sys::open(path, O_RDONLY);
  if (!fd) {
    if (sys::isMissing(fd.error().code)) {
      return false;
    }
    return makeError("socket table: " + fd.error().text, fd.error().code);
  }
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    auto n = sys::read(fd->get(), buffer, path);
    if (!n) {
      return makeError("socket table: " + n.error().text, n.error().code);
    }
    if (*n == 0) {
      return true;
    }
    total += *n;
    if (total > kMaxTableBytes) {
      return makeError(
          fmt::format("socket table: {} is larger than {} bytes", path, kMaxTableBytes));
    }
    each(std::string_view(buffer, *n));
  }
}

// Each row of a text table; false when the file is not there (no IPv6).
template <class Match>
Result<bool> forEachTableRow(const char* path, int family, Match& match) {
  rowReader<Match> reader(family, match);
  TORMEL_TRY_ASSIGN(const bool there,
                    forEachPiece(path, [&](std::string_view piece) { reader.take(piece); }));
  reader.finish();
  return there;
}

constexpr std::pair<const char*, int> kTextTables[] = {{"/proc/net/tcp", AF_INET},
                                                       {"/proc/net/tcp6", AF_INET6}};

// Where a row's local address starts: the kernel prints the slot number,
// a colon and a space before it, then each field at its fixed width.
std::optional<std::string_view> fromLocalAddress(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon + 2 > line.size()) {
    return std::nullopt;
  }
  return line.substr(colon + 2);
}

// An address and port as the table prints them: each 32-bit word as
// eight upper-case hex digits, a colon, four for the port.
std::string tableText(const std::uint32_t* address, std::size_t words, unsigned short port) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    text += fmt::format("{:08X}", address[i]);
  }
  return text + fmt::format(":{:04X}", port);
}

std::size_t wordsOf(int family) {
  return family == AF_INET6 ? 4 : 1;
}

// The listeners on a port among the rows of one family, each socket once
// however often a table that changed while it was read shows it.
class listenerMatch {
 public:
  listenerMatch(int family, unsigned short port, std::vector<listeningSocket>& found,
                std::set<std::uint64_t>& seen)
      : family_(family), port_(port), found_(found), seen_(seen) {
    const std::uint32_t none[4] = {};
    // The port of the local end, the remote end all zero, the state LISTEN.
    portOnward_ = fmt::format(":{:04X} ", port) + tableText(none, wordsOf(family), 0) + " 0A";
  }

  // Only a line whose text shows the port and the state is parsed: the
  // table holds a row for every socket of the machine.
  bool mayBe(std::string_view line) const {
    auto from = fromLocalAddress(line);
    const std::size_t addressDigits = 8 * wordsOf(family_);
    return from && from->size() > addressDigits &&
           from->substr(addressDigits, portOnward_.size()) == portOnward_;
  }

  void take(const tableRow& row) {
    if (row.state != TCP_LISTEN || row.localPort != port_) {
      return;
    }
    auto bound = boundOf(family_, row.local, dualStack::yes);
    if (bound && (row.inode == 0 || seen_.insert(row.inode).second)) {
      found_.push_back({*bound, row.uid, row.inode});
    }
  }

 private:
  int family_;
  unsigned short port_;
  std::vector<listeningSocket>& found_;
  std::set<std::uint64_t>& seen_;
  std::string portOnward_;
};

// The owner of the connection with the given ends among the rows of one
// family.
class ownerMatch {
 public:
  ownerMatch(int family, const tcpEnds& ends)
      : family_(family),
        local_(inFamily(ends.local, family)),
        remote_(inFamily(ends.remote, family)) {
    if (local_ && remote_) {
      const std::size_t words = wordsOf(family);
      bothEnds_ = tableText(local_->address.data(), words, local_->port) + " " +
                  tableText(remote_->address.data(), words, remote_->port);
    }
  }

  // Only a line whose text shows both ends is parsed.
  bool mayBe(std::string_view line) const {
    auto from = fromLocalAddress(line);
    return !bothEnds_.empty() && from && from->starts_with(bothEnds_);
  }

  void take(const tableRow& row) {
    if (!connectedState(row.state) || !sameEnd(local_, family_, row.local, row.localPort) ||
        !sameEnd(remote_, family_, row.remote, row.remotePort)) {
      return;
    }
    // A table read while it changes may show the socket twice, or an
    // earlier socket with the same ends beside it: two owners tell nothing.
    if (found_ && (found_->uid != row.uid || found_->inode != row.inode)) {
      conflicting_ = true;
    }
    found_ = socketOwner{row.uid, row.inode};
  }

  std::optional<socketOwner> owner() const { return conflicting_ ? std::nullopt : found_; }

 private:
  int family_;
  std::optional<tcpEnd> local_;
  std::optional<tcpEnd> remote_;
  std::string bothEnds_;
  std::optional<socketOwner> found_;
  bool conflicting_ = false;
};

// A connection's ends in one form whatever the table that shows them: an
// IPv4 end as its IPv6-mapped address.
struct endsKey {
  std::array<std::uint32_t, 4> local{};
  std::array<std::uint32_t, 4> remote{};
  unsigned short localPort = 0;
  unsigned short remotePort = 0;
  auto operator<=>(const endsKey&) const = default;
};

endsKey keyOf(const tcpEnds& ends) {
  const tcpEnd local = mapped(ends.local);
  const tcpEnd remote = mapped(ends.remote);
  return {local.address, remote.address, local.port, remote.port};
}

endsKey keyOf(int family, const tableRow& row) {
  tcpEnd local{family, {}, row.localPort};
  tcpEnd remote{family, {}, row.remotePort};
  std::copy_n(row.local, wordsOf(family), local.address.begin());
  std::copy_n(row.remote, wordsOf(family), remote.address.begin());
  return keyOf({local, remote});
}

}  // namespace

struct textOwners::state {
  struct sought {
    std::optional<socketOwner> found;
    bool conflicting = false;
  };

  // Only a line whose remote port is one sought is parsed: the table holds
  // a row for every socket of the machine, and another account can fill
  // it with its own.
  bool mayBe(std::string_view line) const {
    auto from = fromLocalAddress(line);
    // The local end, a blank, the remote address: the port's colon.
    const std::size_t colon = 8 * wordsOf(family) + 5 + 1 + 8 * wordsOf(family);
    if (!from || from->size() <= colon + 5) {
      return false;
    }
    const auto port = from->substr(colon, 6);
    return std::find(remotePorts.begin(), remotePorts.end(), port) != remotePorts.end();
  }

  void take(const tableRow& row) {
    if (!connectedState(row.state)) {
      return;
    }
    auto at = wanted.find(keyOf(family, row));
    if (at == wanted.end()) {
      return;
    }
    // A table read while it changes may show the socket twice, or an
    // earlier socket with the same ends beside it: two owners tell nothing.
    auto& entry = at->second;
    if (entry.found && (entry.found->uid != row.uid || entry.found->inode != row.inode)) {
      entry.conflicting = true;
    }
    entry.found = socketOwner{row.uid, row.inode};
  }

  std::map<endsKey, sought> wanted;
  // ":PPPP " for each remote port sought, as the table prints it.
  std::vector<std::string> remotePorts;
  int family = AF_INET;
  std::optional<rowReader<state>> reader;
};

textOwners::textOwners() : state_(std::make_unique<state>()) {}
textOwners::~textOwners() = default;
textOwners::textOwners(textOwners&&) noexcept = default;
textOwners& textOwners::operator=(textOwners&&) noexcept = default;

void textOwners::want(const tcpEnds& ends) {
  state_->wanted.try_emplace(keyOf(ends));
  std::string port = fmt::format(":{:04X} ", ends.remote.port);
  auto& ports = state_->remotePorts;
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
    ports.push_back(std::move(port));
  }
}

void textOwners::startTable(int family) {
  state_->family = family;
  state_->reader.emplace(family, *state_);
}

void textOwners::take(std::string_view piece) {
  if (state_->reader) {
    state_->reader->take(piece);
  }
}

void textOwners::finishTable() {
  if (state_->reader) {
    state_->reader->finish();
    state_->reader.reset();
  }
}

std::optional<socketOwner> textOwners::ownerOf(const tcpEnds& ends) const {
  auto at = state_->wanted.find(keyOf(ends));
  if (at == state_->wanted.end() || at->second.conflicting) {
    return std::nullopt;
  }
  return at->second.found;
}

Status readTextTables(textOwners& owners, const std::function<void()>& betweenPieces) {
  for (const auto& [path, family] : kTextTables) {
    owners.startTable(family);
    auto there = forEachPiece(path, [&](std::string_view piece) {
      owners.take(piece);
      betweenPieces();
    });
    owners.finishTable();
    if (!there) {
      return there.error();
    }
    if (!*there && family == AF_INET) {
      return makeError(fmt::format("socket table: {} is missing", path));
    }
  }
  return {};
}

namespace {

Result<std::vector<listeningSocket>> listenersFromText(unsigned short port) {
  std::vector<listeningSocket> found;
  std::set<std::uint64_t> seen;
  for (const auto& [path, family] : kTextTables) {
    listenerMatch match(family, port, found, seen);
    TORMEL_TRY_ASSIGN(const bool there, forEachTableRow(path, family, match));
    if (!there && family == AF_INET) {
      return makeError(fmt::format("socket table: {} is missing", path));
    }
  }
  return found;
}

Result<std::optional<socketOwner>> ownerFromText(const tcpEnds& ends) {
  for (const auto& [path, family] : kTextTables) {
    if (!inFamily(ends.local, family) || !inFamily(ends.remote, family)) {
      continue;
    }
    ownerMatch match(family, ends);
    TORMEL_TRY_ASSIGN(const bool there, forEachTableRow(path, family, match));
    if (!there && family == AF_INET) {
      return makeError(fmt::format("socket table: {} is missing", path));
    }
    if (auto found = match.owner()) {
      return found;
    }
  }
  return std::optional<socketOwner>();
}

bool overIP(const tcpEnds& ends) {
  return ends.local.family == ends.remote.family &&
         (ends.local.family == AF_INET || ends.local.family == AF_INET6);
}

Error notOverIP() {
  return makeError("socket table: not a TCP connection over IP");
}

tcpEnd endOf(const sockaddr_storage& address) {
  tcpEnd end;
  end.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    end.address[0] = in.sin_addr.s_addr;
    end.port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    end.port = ntohs(in6.sin6_port);
  }
  return end;
}

}  // namespace

// Neither form of the table could be read: both reasons, netlink's first.
Error neitherForm(const Error& overNetlink, const Error& fromText) {
  constexpr std::string_view kPrefix = "socket table: ";
  std::string_view text = fromText.text;
  if (text.starts_with(kPrefix)) {
    text.remove_prefix(kPrefix.size());
  }
  return makeError(fmt::format("{}; {}", overNetlink.text, text), overNetlink.code);
}

std::vector<listeningSocket> parseListeners(std::span<const std::string_view> pieces, int family,
                                            unsigned short port) {
  std::vector<listeningSocket> found;
  std::set<std::uint64_t> seen;
  listenerMatch match(family, port, found, seen);
  forEachRow(pieces, family, match);
  return found;
}

std::vector<listeningSocket> parseListeners(std::string_view text, int family,
                                            unsigned short port) {
  return parseListeners(std::span(&text, 1), family, port);
}

std::optional<socketOwner> parseOwner(std::span<const std::string_view> pieces, int family,
                                      const tcpEnds& ends) {
  if (!inFamily(ends.local, family) || !inFamily(ends.remote, family)) {
    return std::nullopt;
  }
  ownerMatch match(family, ends);
  forEachRow(pieces, family, match);
  return match.owner();
}

std::optional<socketOwner> parseOwner(std::string_view text, int family, const tcpEnds& ends) {
  return parseOwner(std::span(&text, 1), family, ends);
}

Result<std::vector<listeningSocket>> listenersOf(unsigned short port) {
  std::vector<listeningSocket> found;
  std::set<std::uint64_t> seen;
  Status overNetlink;
  for (int family : {AF_INET, AF_INET6}) {
    overNetlink = dumpListeners(family, port, found, seen);
    if (!overNetlink) {
      break;
    }
  }
  if (overNetlink) {
    return found;
  }
  // Whatever failed on the way over netlink, the text form may still
  // answer: an emulator, a container or a filter that refuses netlink.
  auto fromText = listenersFromText(port);
  if (!fromText) {
    return neitherForm(overNetlink.error(), fromText.error());
  }
  return fromText;
}

Result<std::optional<socketOwner>> ownerOverNetlink(const tcpEnds& ends) {
  if (!overIP(ends)) {
    return notOverIP();
  }
  // One socket for both questions: the server asks once per connection.
  auto link = diagSocket();
  if (!link) {
    return tableError("socket", link.error().code);
  }
  TORMEL_TRY_ASSIGN(auto found, lookUp(link->get(), ends));
  if (!found && ends.local.family == AF_INET) {
    // An IPv6 socket on a mapped address may hold the IPv4 connection.
    TORMEL_TRY_ASSIGN(found, lookUp(link->get(), {mapped(ends.local), mapped(ends.remote)}));
  }
  return found;
}

Result<std::optional<socketOwner>> ownerOf(const tcpEnds& ends) {
  if (!overIP(ends)) {
    return notOverIP();
  }
  auto overNetlink = ownerOverNetlink(ends);
  if (overNetlink) {
    return overNetlink;
  }
  auto fromText = ownerFromText(ends);
  if (!fromText) {
    return neitherForm(overNetlink.error(), fromText.error());
  }
  return fromText;
}

Result<tcpEnds> endsOf(int connectedFd) {
  TORMEL_TRY_ASSIGN(const sys::socketAddress local, sys::localAddress(connectedFd));
  TORMEL_TRY_ASSIGN(const sys::socketAddress remote, sys::peerAddress(connectedFd));
  return tcpEnds{endOf(local.storage), endOf(remote.storage)};
}

Result<std::optional<socketOwner>> peerOwner(int connectedFd) {
  TORMEL_TRY_ASSIGN(const tcpEnds ends, endsOf(connectedFd));
  return ownerOf({ends.remote, ends.local});
}

}  // namespace tormel::sockettable
