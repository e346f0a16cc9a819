#pragma once

// Which proxy an upload goes through, decided here rather than by libcurl:
// curl alone reads only the lower-case http_proxy, also honours ALL_PROXY and
// matches no_proxy by its own rules. Upper-case names win over lower-case
// ones, as in other Linux clients.

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace tormel::upload {

struct proxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// Reads the variables above from the process environment; an empty value
// counts as unset.
proxyEnvironment proxyFromEnvironment();

// A host that leads to this machine: "localhost" or a name under
// ".localhost", in any letter case and with or without the dot of the root;
// or an address that isLoopbackAddress counts, IPv4 also in the short and
// numeric forms the resolver takes ("127.1", "0", "2130706433"). host is as
// it stands in a URL: an IPv6 address may keep its brackets.
bool isLoopbackHost(std::string_view host);

// An address whose connection stays on this machine: 127.0.0.0/8, ::1, the
// unspecified addresses 0.0.0.0 (all of 0.0.0.0/8) and ::, to which a
// connection goes to the machine itself, and the IPv4-mapped forms of
// these. Any other family counts as not loopback.
bool isLoopbackAddress(const sockaddr* address, socklen_t length);

// The proxy URL for a request to scheme://host:port, or "" for a direct
// connection. A proxy given without a scheme is an http:// one. Loopback
// hosts never use a proxy; NO_PROXY lists exceptions separated by commas:
// "*" for all, host names (which also cover their subdomains), names with a
// leading "." or "*." (subdomains only), IP addresses and CIDR ranges, each
// optionally with ":port".
std::string proxyFor(const proxyEnvironment& env, std::string_view scheme, std::string_view host,
                     int port);

}  // namespace tormel::upload
