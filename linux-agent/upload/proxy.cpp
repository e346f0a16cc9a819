/*
 * Chooses the proxy URL for a request, or an empty string for a direct connection. The environment
 * is read once into a plain struct, and the choice then works from that struct and the request
 * alone, keeping nothing between calls. The scheme picks a candidate, which a loopback host or a
 * match in the exception list then cancels. Before addresses are compared, both families are
 * brought into IPv6 form, so one equality test and one range test serve IPv4 and IPv6 alike.
 */
#include "upload/proxy.h"

#include "base/environment.h"
#include "base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace tormel::upload {

namespace {

namespace ip = boost::asio::ip;

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty value is passed over, so HTTPS_PROXY="" still lets https_proxy decide.
    if (std::string value = environmentValue(name); !value.empty()) {
      return value;
    }
  }
  return {};
}

std::string_view withoutZone(std::string_view host) {
  // Without a '%', find gives npos and substr keeps the whole text.
  return host.substr(0, host.find('%'));
}

// "[::1]" and "fe80::1%eth0" as in URLs: brackets and a zone do not belong
// to the address.
std::string_view bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return withoutZone(host);
}

// IPv4 as ::ffff:a.b.c.d, so that an address or range of one family
// compares with one of the other.
ip::address_v6 inOneFamily(const ip::address& given) {
  return given.is_v4() ? ip::make_address_v6(ip::v4_mapped, given.to_v4()) : given.to_v6();
}

// Nothing here throws: text that is no address, such as a host name, gives nullopt, and callers
// then go on to treat it as a name.
std::optional<ip::address_v6> parseAddress(std::string_view text) {
  boost::system::error_code failed;
  const ip::address parsed = ip::make_address(bareHost(text), failed);
  if (failed) {
    return std::nullopt;
  }
  return inOneFamily(parsed);
}

// "10.0.0.0/8" or "2001:db8::/32"; a zone after the address is dropped, as
// for a single address.
std::optional<ip::network_v6> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  // A prefix length has at most three digits; a longer run is no range.
  if (slash == std::string_view::npos || text.size() - slash - 1 > 3) {
    return std::nullopt;
  }
  // The zone sits between address and slash, so it is cut from the middle: "fe80::%eth0/64" is
  // parsed as "fe80::/64".
  const std::string_view addressPart = withoutZone(text.substr(0, slash));
  const std::string range = std::string(addressPart) + std::string(text.substr(slash));
  boost::system::error_code failed;
  if (addressPart.find(':') == std::string_view::npos) {
    const ip::network_v4 v4 = ip::make_network_v4(range, failed);
    if (failed) {
      return std::nullopt;
    }
    return ip::network_v6(ip::make_address_v6(ip::v4_mapped, v4.address()),
                          static_cast<unsigned short>(v4.prefix_length() + 96));
  }
  const ip::network_v6 v6 = ip::make_network_v6(range, failed);
  if (failed) {
    return std::nullopt;
  }
  return v6;
}

bool inRange(const ip::address_v6& address, const ip::network_v6& range) {
  // is_subnet_of takes proper subsets only, so a /128 range is the address.
  const ip::network_v6 host(address, 128);
  return host == range.canonical() || host.is_subnet_of(range);
}

// One NO_PROXY entry split into host and optional port.
struct hostPort {
  // Both views point into the entry given to splitEntry, which must outlive them.
  std::string_view host;
  // Empty when the entry names no port; it then applies to every port.
  std::string_view port;
};

// "[2001:db8::1]:443" gives "2001:db8::1" and "443"; "reports.example:8443" splits at its colon;
// "2001:db8::1" stays whole with no port.
hostPort splitEntry(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = entry.substr(close + 1);
      std::string_view port = !rest.empty() && rest.front() == ':' ? rest.substr(1) : "";
      return {entry.substr(1, close - 1), port};
    }
  }
  // One colon is a port; more make an IPv6 address without brackets.
  if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    return {entry.substr(0, colon), entry.substr(colon + 1)};
  }
  return {entry, ""};
}

bool noProxyMatches(std::string_view list, std::string_view requestHost, int requestPort) {
  // Host and entries are both lowered, so the comparisons below can be exact.
  std::string host = text::asciiLowered(bareHost(requestHost));
  std::optional<ip::address_v6> hostAddress = parseAddress(host);
  std::string port = std::to_string(requestPort);

  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = text::asciiLowered(text::trimBlanks(list.substr(0, comma)));
    // The entry is already an own copy, so the list can move on. After the last entry it becomes
    // empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (auto range = parseCidr(entry)) {
      if (hostAddress && inRange(*hostAddress, *range)) {
        return true;
      }
      continue;
    }
    auto [entryHost, entryPort] = splitEntry(entry);
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIp = parseAddress(entryHost)) {
      if (hostAddress && *hostAddress == *entryIp && portMatches) {
        return true;
      }
      continue;
    }
    if (entryHost.empty()) {
      continue;
    }
    // "example.com" covers itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    std::string suffix;
    bool coversItself = false;
    if (entryHost.starts_with("*.")) {
      suffix = std::string(entryHost.substr(1));
    } else if (entryHost.front() == '.') {
      suffix = std::string(entryHost);
    } else {
      suffix = "." + std::string(entryHost);
      coversItself = true;
    }
    // The suffix begins with a dot in all three cases, so a match starts at a label:
    // "reports.example" covers "a.reports.example" but not "badreports.example". Dropping that dot
    // gives back the plain name for the exact comparison.
    bool hostMatches = host.ends_with(suffix) || (coversItself && host == suffix.substr(1));
    if (hostMatches && portMatches) {
      return true;
    }
  }
  return false;
}

}  // namespace

proxyEnvironment proxyFromEnvironment() {
  return proxyEnvironment{envAny("HTTPS_PROXY", "https_proxy"), envAny("HTTP_PROXY", "http_proxy"),
                          envAny("NO_PROXY", "no_proxy")};
}

namespace {

bool isLoopbackIp(const ip::address_v6& address) {
  // is_loopback knows only ::1, so mapped IPv4 needs its own test. Byte 12 is the first of the
  // four IPv4 bytes, after ten zero bytes and two of ff.
  if (address.is_v4_mapped()) {
    const auto first = address.to_bytes()[12];
    return first == 127 || first == 0;
  }
  return address.is_loopback() || address.is_unspecified();
}

bool isLocalhostName(std::string_view host) {
  std::string name = text::asciiLowered(host);
  // Just one root dot is removed, so "localhost.." is not taken for localhost.
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name == "localhost" || name.ends_with(".localhost");
}

// The short and numeric IPv4 forms that the C library's resolver reads as
// an address without asking anyone ("127.1", "0x7f.1", "0"); inet_aton
// alone would also take text after a blank.
std::optional<ip::address_v6> parseLooseV4(std::string_view host) {
  const bool addressCharacters = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.';
  });
  in_addr v4{};
  // The character test keeps out blanks, and inet_aton still refuses what is no number: "cafe"
  // passes the first and fails the second.
  if (!addressCharacters || inet_aton(std::string(host).c_str(), &v4) == 0) {
    return std::nullopt;
  }
  // inet_aton stores network byte order while address_v4 takes a host-order integer, hence ntohl.
  return ip::make_address_v6(ip::v4_mapped, ip::address_v4(ntohl(v4.s_addr)));
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (isLocalhostName(host)) {
    return true;
  }
  std::optional<ip::address_v6> address = parseAddress(host);
  // The strict parser refuses short forms like "127.1", so the loose one runs only after it fails.
  if (!address) {
    address = parseLooseV4(host);
  }
  return address && isLoopbackIp(*address);
}

bool isLoopbackAddress(const sockaddr* given, socklen_t length) {
  if (given == nullptr) {
    return false;
  }
  // The structure is copied only if length covers all of it. memcpy also avoids relying on the
  // alignment of the caller's buffer.
  if (given->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, given, sizeof v4);
    return isLoopbackIp(
        ip::make_address_v6(ip::v4_mapped, ip::address_v4(ntohl(v4.sin_addr.s_addr))));
  }
  if (given->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, given, sizeof v6);
    ip::address_v6::bytes_type bytes;
    // These bytes are in network order, as bytes_type expects, so nothing is swapped.
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return isLoopbackIp(ip::address_v6(bytes));
  }
  return false;
}

std::string proxyFor(const proxyEnvironment& env, std::string_view scheme, std::string_view host,
                     int port) {
  std::string lowerScheme = text::asciiLowered(scheme);
  // Points into env; it stays null for schemes other than http and https, which go direct.
  const std::string* chosen = nullptr;
  if (lowerScheme == "https") {
    chosen = &env.httpsProxy;
  } else if (lowerScheme == "http") {
    chosen = &env.httpProxy;
  }
  // The null test must come first, before chosen is dereferenced. Loopback is checked apart from
  // the list, so it goes direct even when NO_PROXY is empty.
  if (chosen == nullptr || chosen->empty() || isLoopbackHost(host) ||
      noProxyMatches(env.noProxy, host, port)) {
    return {};
  }
  // The search is for "://" because a lone colon may just precede the port, as in
  // "proxy.local:3128".
  if (chosen->find("://") == std::string::npos) {
    return "http://" + *chosen;
  }
  return *chosen;
}

}  // namespace tormel::upload
