/*
 * Turns text and raw bytes into ipAddress and cidrRange values and compares them bit by bit. Both
 * text parsers go through parseIpAddress, which ends in ipAddress::v4 or ipAddress::v6, and v6
 * hands mapped addresses on to v4, so contains and clientNetworkKey need no mapped case. The
 * parsed value no longer tells how it was written, so parseCidr looks at the text again for that.
 */
#include "limits/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tormel::collector {
namespace {

// The longest text form: eight groups, the last two as dotted IPv4.
constexpr std::size_t kLongestAddress = 45;

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<unsigned char, 16>& bytes) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

bool onlyAddressCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

// A prefix length: decimal digits, no leading zero, at most limit.
std::optional<int> parsePrefix(std::string_view text, int limit) {
  // Three digits at most keep value at 999 or less, so it can't overflow; a lone "0" passes, "08"
  // doesn't.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value > limit) {
    return std::nullopt;
  }
  return value;
}

bool hostBitsClear(const ipAddress& address, int prefix) {
  const auto& bytes = address.bytes();
  int total = address.bits() / 8;
  for (int i = 0; i < total; ++i) {
    int keep = std::clamp(prefix - i * 8, 0, 8);
    unsigned char hostMask = static_cast<unsigned char>(0xff >> keep);
    if ((bytes[i] & hostMask) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

ipAddress ipAddress::v4(const std::array<unsigned char, 4>& bytes) {
  // The last 12 bytes stay zero, which the defaulted operator== needs, as it compares all 16.
  ipAddress address;
  address.kind_ = family::v4;
  std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
  return address;
}

ipAddress ipAddress::v6(const std::array<unsigned char, 16>& bytes) {
  if (isMapped(bytes)) {
    return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  ipAddress address;
  address.kind_ = family::v6;
  address.bytes_ = bytes;
  return address;
}

std::string ipAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), out, sizeof out);
  return out;
}

std::optional<ipAddress> parseIpAddress(std::string_view text) {
  // The length check keeps the copy below inside its buffer with a NUL left at the end; the
  // character check refuses a NUL within the text, where inet_pton would stop reading.
  if (text.empty() || text.size() > kLongestAddress || !onlyAddressCharacters(text)) {
    return std::nullopt;
  }
  char terminated[kLongestAddress + 1] = {};
  std::memcpy(terminated, text.data(), text.size());
  if (text.find(':') == std::string_view::npos) {
    // glibc's inet_pton takes exactly four decimal parts and refuses
    // leading zeros, unlike inet_aton's octal and short forms.
    std::array<unsigned char, 4> bytes{};
    if (::inet_pton(AF_INET, terminated, bytes.data()) != 1) {
      return std::nullopt;
    }
    return ipAddress::v4(bytes);
  }
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, terminated, bytes.data()) != 1) {
    return std::nullopt;
  }
  return ipAddress::v6(bytes);
}

bool cidrRange::contains(const ipAddress& address) const {
  if (address.kind() != network.kind()) {
    return false;
  }
  const auto& a = address.bytes();
  const auto& n = network.bytes();
  int whole = prefix / 8;
  if (!std::equal(n.begin(), n.begin() + whole, a.begin())) {
    return false;
  }
  int rest = prefix % 8;
  // Returning here also keeps a[whole] inside the array, since a /128 has whole 16, one past the
  // last byte.
  if (rest == 0) {
    return true;
  }
  // For 2001:db8::/33, whole is 4 and rest is 1, so the mask 0x80 compares just the top bit of
  // byte 4.
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (n[whole] & mask);
}

Result<cidrRange> parseCidr(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return makeError("not an address range (" + std::string(why) + "): \"" +
                     text::clipped(text, 64) + "\"");
  };
  std::size_t slash = text.find('/');
  auto address = parseIpAddress(text.substr(0, slash));
  if (!address) {
    return refuse("ADDRESS/PREFIX with an IPv4 or IPv6 address");
  }
  std::string_view addressText = text.substr(0, slash);
  bool writtenAsV6 = addressText.find(':') != std::string_view::npos;
  int writtenBits = writtenAsV6 ? 128 : 32;
  int prefix = writtenBits;
  if (slash != std::string_view::npos) {
    auto parsed = parsePrefix(text.substr(slash + 1), writtenBits);
    if (!parsed) {
      return refuse("the prefix is a length from 0 to " + std::to_string(writtenBits));
    }
    prefix = *parsed;
  }
  if (writtenAsV6 && address->isV4()) {
    // Written in the mapped form: the IPv4 range it stands for. A shorter
    // prefix would mix both families in one range.
    if (prefix < 96) {
      return refuse("a mapped IPv4 range needs a prefix of at least 96");
    }
    prefix -= 96;
  }
  if (!hostBitsClear(*address, prefix)) {
    return refuse("bits are set past the prefix");
  }
  return cidrRange{*address, prefix};
}

std::uint64_t clientNetworkKey(const ipAddress& address) {
  const auto& b = address.bytes();
  std::uint64_t key = 0;
  int bytes = address.isV4() ? 3 : 7;
  for (int i = 0; i < bytes; ++i) {
    key = (key << 8) | b[i];
  }
  // The low byte tells the families apart; the prefix sits above it.
  return (key << 8) | (address.isV4() ? 4 : 6);
}

}  // namespace tormel::collector
