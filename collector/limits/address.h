#pragma once

// IP addresses as the limits see them: parsed strictly from text (an
// option, a forwarded header) or taken from a socket's bytes, with an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d, what a dual-stack socket shows
// for an IPv4 peer) always turned into the IPv4 address it carries, so that
// one client has one form whichever way it reached us.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::collector {

class ipAddress {
 public:
  enum class family { v4, v6 };

  static ipAddress v4(const std::array<unsigned char, 4>& bytes);
  // An IPv4-mapped address becomes its IPv4 address.
  static ipAddress v6(const std::array<unsigned char, 16>& bytes);

  family kind() const { return kind_; }
  bool isV4() const { return kind_ == family::v4; }
  // The address's bytes: the first 4 of an IPv4 address, all 16 of IPv6.
  const std::array<unsigned char, 16>& bytes() const { return bytes_; }
  int bits() const { return isV4() ? 32 : 128; }

  // Dotted decimal, or IPv6's shortest form; for tests and messages only,
  // never for a log or a row.
  std::string text() const;

  bool operator==(const ipAddress&) const = default;

 private:
  family kind_ = family::v4;
  std::array<unsigned char, 16> bytes_{};
};

// A bare address: IPv4 as exactly four decimal parts 0-255 without leading
// zeros, or IPv6 in its text forms (also with a trailing dotted IPv4 part);
// nothing else: no brackets, port, zone (%eth0), white space or sign.
std::optional<ipAddress> parseIpAddress(std::string_view text);

// An address range: the network address and the length of its prefix.
struct cidrRange {
  ipAddress network;
  int prefix = 0;

  bool contains(const ipAddress& address) const;
  bool operator==(const cidrRange&) const = default;
};

// "ADDRESS/PREFIX", the prefix a decimal number without leading zeros and
// at most the address's bits, and no bit set past the prefix (10.0.0.1/8 is
// refused, as a range mistyped). A bare address is the range of that one
// address. A range written in the IPv4-mapped form is the IPv4 range it
// maps (::ffff:10.0.0.0/104 is 10.0.0.0/8) and needs a prefix of at least
// 96; an IPv6 range holds IPv6 addresses only, so ::/0 trusts no IPv4 peer.
Result<cidrRange> parseCidr(std::string_view text);

// The key of the client network an address belongs to: its IPv4 /24 or
// its IPv6 /56, the blocks one subscriber is commonly handed. Distinct for
// distinct networks of either family.
std::uint64_t clientNetworkKey(const ipAddress& address);

}  // namespace tormel::collector
