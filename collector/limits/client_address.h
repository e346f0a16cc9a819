#pragma once

// Whose report it is, for the limits: the socket's peer, unless the peer is
// a proxy the operator trusts (--trust-proxy), in which case the address
// the proxies recorded in X-Forwarded-For. The address lives only in memory,
// for the limit; nothing here stores or logs it.

#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "limits/address.h"

namespace tormel::collector {

class trustedProxies {
 public:
  // One --trust-proxy value (parseCidr's forms).
  Status add(std::string_view cidr);

  bool trusts(const ipAddress& address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<cidrRange> ranges_;
};

// The client of a request from peer whose X-Forwarded-For fields are
// forwardedFor, in the order they came (several fields are one list, as
// if joined by commas).
//
// An untrusted peer is the client, and its header is not read. Behind a
// trusted peer, the list is walked from the right, each proxy having
// appended the address it saw: trusted addresses are passed over and the
// first untrusted one is the client. When every address in the list is
// trusted, the leftmost is. The list's elements are bare addresses with
// optional blanks around them; empty elements are passed over, as lists
// in HTTP allow. Any element reached in the walk that is not a bare
// address (a port, brackets, "unknown", a zone, anything else) makes the
// whole header unusable, and the peer is the client, as it is when the
// header is missing or holds no element. Elements left of the client are
// never read: they are whatever the client chose to send, and junk there
// must not move the client onto its proxy's address and share that limit.
ipAddress clientAddress(const ipAddress& peer, std::span<const std::string_view> forwardedFor,
                        const trustedProxies& proxies);

}  // namespace tormel::collector
