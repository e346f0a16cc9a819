/*
 * Checks address parsing, range matching and the grouping into client networks against tables of
 * literal cases. Most tests loop over a table of inputs with their expected results and stream the
 * input into the assertion, so a failure names its row. Text goes in through parseIpAddress,
 * parseCidr or the address helper, while the socket test builds its values from bytes. The tests
 * share no state.
 */
#include "limits/address.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "limits/test_address.h"

namespace tormel::collector {
namespace {

TEST(IpAddress, ParsesBareAddressesOnly) {
  struct good {
    const char* text;
    const char* shown;
    ipAddress::family kind;
  };
  const good goods[] = {
      {"192.0.2.1", "192.0.2.1", ipAddress::family::v4},
      {"0.0.0.0", "0.0.0.0", ipAddress::family::v4},
      {"255.255.255.255", "255.255.255.255", ipAddress::family::v4},
      {"2001:db8::1", "2001:db8::1", ipAddress::family::v6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", ipAddress::family::v6},
      {"::", "::", ipAddress::family::v6},
      {"::1", "::1", ipAddress::family::v6},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", ipAddress::family::v6},
      // IPv4-mapped: the IPv4 address it carries, in either spelling.
      {"::ffff:192.0.2.1", "192.0.2.1", ipAddress::family::v4},
      {"::FFFF:c000:0201", "192.0.2.1", ipAddress::family::v4},
      {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3", ipAddress::family::v4},
  };
  for (const auto& c : goods) {
    auto parsed = parseIpAddress(c.text);
    // ASSERT_TRUE leaves the test on failure, because the lines below dereference parsed.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // The printed form is compared too, which shows that different spellings end as one:
    // "2001:DB8:0:0:0:0:0:1" comes back as "2001:db8::1".
    EXPECT_EQ(parsed->text(), c.shown) << c.text;
    EXPECT_EQ(parsed->kind(), c.kind) << c.text;
  }
  // The elements are std::string so that the last one can be built by length: 46 characters, one
  // more than the longest text parseIpAddress takes.
  const std::string bads[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "01.2.3.4",  // octal to inet_aton
      "1.2.3.04",
      "0x1.2.3.4",
      "16909060",  // one number, inet_aton's short form
      "1.2.3.4 ",
      " 1.2.3.4",
      "+1.2.3.4",
      "1.2.3.4:80",
      "[2001:db8::1]",
      "[2001:db8::1]:443",
      "fe80::1%eth0",
      "fe80::1%25eth0",
      "2001:db8:::1",
      "2001:db8::1::2",
      "1:2:3:4:5:6:7:8:9",
      "12345::1",
      "g::1",
      "::ffff:1.2.3",
      "unknown",
      "localhost",
      "1.2.3.4/32",
      std::string(46, '1'),
  };
  for (const auto& text : bads) {
    EXPECT_FALSE(parseIpAddress(text).has_value()) << text;
  }
  // A NUL inside is not the end of the text.
  EXPECT_FALSE(parseIpAddress(std::string_view("1.2.3.4\0junk", 12)).has_value());
}

TEST(IpAddress, SocketBytesTurnMappedIntoIpv4) {
  // Bytes 12 to 15 carry 198.51.100.7. Equality covers the kind and all 16 bytes, so the converted
  // value must also have zeros after its first four bytes, as one built by v4 has.
  auto mapped = ipAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7});
  EXPECT_EQ(mapped, ipAddress::v4({198, 51, 100, 7}));
  EXPECT_EQ(mapped, address("198.51.100.7"));
  // Near misses stay IPv6: IPv4-compatible and a different prefix.
  EXPECT_FALSE(ipAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 7}).isV4());
  // The last prefix byte is 0xfe here, a single bit away from the mapped prefix.
  EXPECT_FALSE(ipAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 198, 51, 100, 7}).isV4());
}

TEST(Cidr, ParsesStrictly) {
  struct good {
    const char* text;
    const char* network;
    int prefix;
  };
  const good goods[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"192.0.2.128/25", "192.0.2.128", 25},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"203.0.113.9/32", "203.0.113.9", 32},
      {"203.0.113.9", "203.0.113.9", 32},
      {"2001:db8::/32", "2001:db8::", 32},
      {"2001:db8:0:ab00::/56", "2001:db8:0:ab00::", 56},
      {"::/0", "::", 0},
      {"::1", "::1", 128},
      {"fd00::1/128", "fd00::1", 128},
      {"2001:db8::8/125", "2001:db8::8", 125},
      // The mapped form is the IPv4 range it maps.
      {"::ffff:10.0.0.0/104", "10.0.0.0", 8},
      {"::ffff:0:0/96", "0.0.0.0", 0},
      {"::ffff:192.0.2.1", "192.0.2.1", 32},
  };
  for (const auto& c : goods) {
    auto range = parseCidr(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() isn't asked of a
    // range that parsed.
    ASSERT_TRUE(range.ok()) << c.text << ": " << range.error().text;
    EXPECT_EQ(range->network.text(), c.network) << c.text;
    // For mapped rows this is the prefix after conversion: 104 - 96 = 8, 96 - 96 = 0, and a bare
    // address goes from 128 to 32.
    EXPECT_EQ(range->prefix, c.prefix) << c.text;
  }
  const char* bads[] = {
      "",
      "/8",
      "10.0.0.0/",
      "10.0.0.0/33",
      "10.0.0.0/08",
      "10.0.0.0/+8",
      "10.0.0.0/-1",
      "10.0.0.0/8/8",
      "10.0.0.0 /8",
      "10.0.0.0/ 8",
      "10.0.0.0/8 ",
      "10.0.0.1/8",  // bits past the prefix
      "192.0.2.129/25",
      "2001:db8::1/64",
      "2001:db8::/129",
      "2001:db8::/1000",
      "::ffff:10.0.0.0/95",  // would mix both families
      "::ffff:10.0.0.1/104",
      "fe80::%eth0/64",
      "[2001:db8::]/32",
      "10.0.0/8",
      "10/8",
      "example.com/24",
      "0x0a000000/8",
  };
  for (const char* text : bads) {
    auto range = parseCidr(text);
    EXPECT_FALSE(range.ok()) << text;
    // EXPECT_FALSE lets the loop go on after a failure, so this guard keeps error() from being
    // read on a range that was wrongly accepted.
    if (!range.ok()) {
      EXPECT_NE(range.error().text.find("not an address range"), std::string::npos);
    }
  }
}

TEST(Cidr, HoldsItsOwnFamilyOnly) {
  struct check {
    const char* range;
    const char* address;
    bool inside;
  };
  const check checks[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "198.51.100.1", false},
      {"::/0", "::ffff:198.51.100.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9", "203.0.113.10", false},
  };
  for (const auto& c : checks) {
    auto range = parseCidr(c.range);
    ASSERT_TRUE(range.ok()) << c.range;
    EXPECT_EQ(range->contains(address(c.address)), c.inside) << c.range << " " << c.address;
  }
}

TEST(ClientNetwork, GroupsIpv4By24AndIpv6By56) {
  struct pair {
    const char* a;
    const char* b;
    bool same;
  };
  const pair pairs[] = {
      {"192.0.2.1", "192.0.2.254", true},
      {"192.0.2.1", "192.0.3.1", false},
      {"192.0.2.1", "::ffff:192.0.2.77", true},
      {"2001:db8:0:ab00::1", "2001:db8:0:abff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:0:ab00::1", "2001:db8:0:ac00::1", false},
      {"2001:db8:0:ab00::1", "2001:db8:1:ab00::1", false},
      // The families never share a key, whatever their bits.
      {"0.0.0.1", "::1", false},
      {"192.0.2.1", "::c000:201", false},
      {"0.0.0.0", "::", false},
  };
  for (const auto& c : pairs) {
    // Keys are compared with each other and not with fixed numbers, so the test holds the grouping
    // and leaves the key's layout free.
    EXPECT_EQ(clientNetworkKey(address(c.a)) == clientNetworkKey(address(c.b)), c.same)
        << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace tormel::collector
