#include "upload/proxy.h"

#include "base/environment.h"
#include "base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace tormel::upload {

namespace {

using address = std::array<unsigned char, 16>;  // IPv4 as ::ffff:a.b.c.d

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string value = environmentValue(name); !value.empty()) {
      return value;
    }
  }
  return {};
}

// "[::1]" and "fe80::1%eth0" as in URLs: brackets and a zone do not belong
// to the address.
std::string_view bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto zone = host.find('%'); zone != std::string_view::npos) {
    host = host.substr(0, zone);
  }
  return host;
}

std::optional<address> parseAddress(std::string_view text) {
  std::string host(bareHost(text));
  address out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), out.data()) == 1) {
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const address& a) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

bool samePrefix(const address& a, const address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) {
      return false;
    }
  }
  return true;
}

struct cidr {
  address base;
  int bits;  // over the 16-byte form
};

std::optional<cidr> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view addressPart = text.substr(0, slash);
  std::string_view bitsPart = text.substr(slash + 1);
  if (bitsPart.empty() || bitsPart.size() > 3 ||
      !std::all_of(bitsPart.begin(), bitsPart.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::optional<address> base = parseAddress(addressPart);
  if (!base || addressPart.find('[') != std::string_view::npos) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(bitsPart));
  bool v4 = addressPart.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) {
    return std::nullopt;
  }
  return cidr{*base, v4 ? bits + 96 : bits};
}

// One NO_PROXY entry split into host and optional port.
struct hostPort {
  std::string_view host;
  std::string_view port;
};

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
  std::string host = text::asciiLowered(bareHost(requestHost));
  std::optional<address> ip = parseAddress(host);
  std::string port = std::to_string(requestPort);

  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = text::asciiLowered(text::trimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (auto range = parseCidr(entry)) {
      if (ip && samePrefix(*ip, range->base, range->bits)) {
        return true;
      }
      continue;
    }
    auto [entryHost, entryPort] = splitEntry(entry);
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIp = parseAddress(entryHost)) {
      if (ip && *ip == *entryIp && portMatches) {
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

bool isLoopbackIp(const address& ip) {
  if (isMappedV4(ip)) {
    return ip[12] == 127 || ip[12] == 0;
  }
  static constexpr address loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr address unspecified6 = {};
  return ip == loopback6 || ip == unspecified6;
}

bool isLocalhostName(std::string_view host) {
  std::string name = text::asciiLowered(host);
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name == "localhost" || name.ends_with(".localhost");
}

// The short and numeric IPv4 forms that the C library's resolver reads as
// an address without asking anyone ("127.1", "0x7f.1", "0"); inet_aton
// alone would also take text after a blank.
std::optional<address> parseLooseV4(std::string_view host) {
  const bool addressCharacters = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.';
  });
  in_addr v4{};
  if (!addressCharacters || inet_aton(std::string(host).c_str(), &v4) == 0) {
    return std::nullopt;
  }
  address out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &v4.s_addr, 4);
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (isLocalhostName(host)) {
    return true;
  }
  std::optional<address> ip = parseAddress(host);
  if (!ip) {
    ip = parseLooseV4(host);
  }
  return ip && isLoopbackIp(*ip);
}

bool isLoopbackAddress(const sockaddr* given, socklen_t length) {
  address ip{};
  if (given == nullptr) {
    return false;
  }
  if (given->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, given, sizeof v4);
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4.sin_addr.s_addr, 4);
  } else if (given->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, given, sizeof v6);
    std::memcpy(ip.data(), v6.sin6_addr.s6_addr, 16);
  } else {
    return false;
  }
  return isLoopbackIp(ip);
}

std::string proxyFor(const proxyEnvironment& env, std::string_view scheme, std::string_view host,
                     int port) {
  std::string lowerScheme = text::asciiLowered(scheme);
  const std::string* chosen = nullptr;
  if (lowerScheme == "https") {
    chosen = &env.httpsProxy;
  } else if (lowerScheme == "http") {
    chosen = &env.httpProxy;
  }
  if (chosen == nullptr || chosen->empty() || isLoopbackHost(host) ||
      noProxyMatches(env.noProxy, host, port)) {
    return {};
  }
  if (chosen->find("://") == std::string::npos) {
    return "http://" + *chosen;
  }
  return *chosen;
}

}  // namespace tormel::upload
