/*
 * Settles on one address for a request by asking trustedProxies::trusts about the peer and then
 * about the forwarded addresses, right to left, against ranges that add appends once they parse.
 */
#include "limits/client_address.h"

#include <optional>

#include "base/text.h"

namespace tormel::collector {

Status trustedProxies::add(std::string_view cidr) {
  TORMEL_TRY_ASSIGN(auto range, parseCidr(cidr));
  ranges_.push_back(range);
  return {};
}

bool trustedProxies::trusts(const ipAddress& address) const {
  for (const auto& range : ranges_) {
    if (range.contains(address)) {
      return true;
    }
  }
  return false;
}

ipAddress clientAddress(const ipAddress& peer, std::span<const std::string_view> forwardedFor,
                        const trustedProxies& proxies) {
  if (!proxies.trusts(peer)) {
    return peer;
  }
  std::optional<ipAddress> leftmostSeen;
  for (auto field = forwardedFor.rbegin(); field != forwardedFor.rend(); ++field) {
    std::string_view rest = *field;
    while (true) {
      // Elements come off the right end one at a time: "a, b" yields b, then rest is "a", and with
      // no comma left the loop ends after it.
      std::size_t comma = rest.rfind(',');
      std::string_view element =
          text::trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!element.empty()) {
        auto address = parseIpAddress(element);
        if (!address) {
          return peer;
        }
        if (!proxies.trusts(*address)) {
          return *address;
        }
        // Each trusted address replaces the one before, so the last one kept is the leftmost.
        leftmostSeen = *address;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest = rest.substr(0, comma);
    }
  }
  return leftmostSeen ? *leftmostSeen : peer;
}

}  // namespace tormel::collector
