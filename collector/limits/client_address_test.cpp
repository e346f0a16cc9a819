/*
 * Checks which address clientAddress settles on for a given peer, header fields and set of trusted
 * ranges. The ranges go in through trustedProxies::add before the first lookup, and the main table
 * then runs each row against the same set. Separate tests cover a refused range, an empty set and
 * a very long list.
 */
#include "limits/client_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits/test_address.h"

namespace tormel::collector {
namespace {

TEST(TrustedProxies, RefusesARangeMistyped) {
  trustedProxies proxies;
  EXPECT_TRUE(proxies.add("10.0.0.0/8").ok());
  auto refused = proxies.add("10.0.0.0/33");
  ASSERT_FALSE(refused.ok());
  // The 32 in the message comes from the address being written as IPv4; one written with colons
  // would give 128.
  EXPECT_EQ(refused.error().text,
            "not an address range (the prefix is a length from 0 to 32): \"10.0.0.0/33\"");
  EXPECT_TRUE(proxies.trusts(address("10.1.2.3")));
  EXPECT_FALSE(proxies.trusts(address("11.1.2.3")));
}

// Proxies: 10.0.0.0/8 and 2001:db8:ffff::/48; 203.0.113.0/24 is the
// clients' side.
TEST(ClientAddress, WalksForwardedForFromTheRight) {
  trustedProxies proxies;
  ASSERT_TRUE(proxies.add("10.0.0.0/8").ok());
  ASSERT_TRUE(proxies.add("2001:db8:ffff::/48").ok());
  struct walk {
    const char* name;
    const char* peer;
    // These views point at string literals, which live as long as the program, so the rows own no
    // text.
    std::vector<std::string_view> fields;
    const char* client;
  };
  const walk walks[] = {
      {"untrusted peer: its header is not read", "198.51.100.1", {"203.0.113.5"}, "198.51.100.1"},
      {"untrusted peer with junk", "198.51.100.1", {"junk"}, "198.51.100.1"},
      {"no header", "10.0.0.1", {}, "10.0.0.1"},
      {"empty header", "10.0.0.1", {""}, "10.0.0.1"},
      {"only commas and blanks", "10.0.0.1", {" , ,\t"}, "10.0.0.1"},
      {"one proxy", "10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"blanks around", "10.0.0.1", {" \t203.0.113.5\t "}, "203.0.113.5"},
      {"proxies passed over", "10.0.0.1", {"203.0.113.5, 10.0.0.2, 10.0.0.3"}, "203.0.113.5"},
      {"the first untrusted from the right, not the leftmost",
       "10.0.0.1",
       {"198.51.100.9, 203.0.113.5, 10.0.0.2"},
       "203.0.113.5"},
      {"what the client wrote left of itself is never read",
       "10.0.0.1",
       {"junk, [::1]:80, 203.0.113.5"},
       "203.0.113.5"},
      {"a spoofed proxy address left of the client",
       "10.0.0.1",
       {"10.9.9.9, 203.0.113.5"},
       "203.0.113.5"},
      {"several fields are one list",
       "10.0.0.1",
       {"198.51.100.9", "203.0.113.5, 10.0.0.2", "10.0.0.3"},
       "203.0.113.5"},
      {"walk crosses into an earlier field",
       "10.0.0.1",
       {"203.0.113.5", "10.0.0.2"},
       "203.0.113.5"},
      {"empty elements passed over", "10.0.0.1", {"203.0.113.5,,10.0.0.2,"}, "203.0.113.5"},
      {"every address trusted: the leftmost",
       "10.0.0.1",
       {"10.0.0.4, 10.0.0.3", "10.0.0.2"},
       "10.0.0.4"},
      {"IPv6 proxies and client",
       "2001:db8:ffff::1",
       {"2001:db8:1::5, 2001:db8:ffff::2"},
       "2001:db8:1::5"},
      {"IPv4-mapped peer is its IPv4 proxy", "::ffff:10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"IPv4-mapped client is IPv4", "10.0.0.1", {"::ffff:203.0.113.5"}, "203.0.113.5"},
      {"mapped proxy in the list is trusted",
       "10.0.0.1",
       {"203.0.113.5, ::ffff:10.0.0.2"},
       "203.0.113.5"},
      // Malformed where the walk reaches: the peer.
      {"a port", "10.0.0.1", {"203.0.113.5:4711"}, "10.0.0.1"},
      {"brackets", "10.0.0.1", {"[2001:db8:1::5]"}, "10.0.0.1"},
      {"unknown", "10.0.0.1", {"unknown"}, "10.0.0.1"},
      {"an obfuscated name", "10.0.0.1", {"_hidden"}, "10.0.0.1"},
      {"a zone", "10.0.0.1", {"fe80::1%eth0"}, "10.0.0.1"},
      {"junk behind a trusted proxy", "10.0.0.1", {"203.0.113.5, 10.0.0.2 x"}, "10.0.0.1"},
      {"junk after trusted hops", "10.0.0.1", {"203.0.113.5, bad, 10.0.0.2"}, "10.0.0.1"},
      {"a quoted address", "10.0.0.1", {"\"203.0.113.5\""}, "10.0.0.1"},
      {"semicolons of Forwarded", "10.0.0.1", {"for=203.0.113.5"}, "10.0.0.1"},
      {"line break inside", "10.0.0.1", {"203.0.113.5\r\n"}, "10.0.0.1"},
      {"a CIDR", "10.0.0.1", {"203.0.113.0/24"}, "10.0.0.1"},
  };
  for (const auto& w : walks) {
    // EXPECT_EQ lets the other rows run after a failure. Parsed addresses are compared, not text,
    // so a client written in the mapped form equals its IPv4 form.
    EXPECT_EQ(clientAddress(address(w.peer), w.fields, proxies), address(w.client)) << w.name;
  }
}

TEST(ClientAddress, WithoutTrustedProxiesAlwaysThePeer) {
  // An empty set trusts nothing, so clientAddress returns the peer before it looks at the fields,
  // even for a private or loopback peer.
  trustedProxies none;
  std::vector<std::string_view> fields = {"203.0.113.5"};
  EXPECT_EQ(clientAddress(address("10.0.0.1"), fields, none), address("10.0.0.1"));
  EXPECT_EQ(clientAddress(address("::1"), fields, none), address("::1"));
}

TEST(ClientAddress, LongListsOfTrustedHopsEndAtTheClient) {
  trustedProxies proxies;
  ASSERT_TRUE(proxies.add("10.0.0.0/8").ok());
  std::string list = "203.0.113.5";
  // The list ends up with 5001 elements. The walk has to pass 5000 trusted ones and then take the
  // leftmost, which has no comma before it.
  for (int i = 0; i < 5000; ++i) {
    list += ", 10.0.0.2";
  }
  // The view points into list, so list must be complete by now and stay unchanged until the call
  // below.
  std::vector<std::string_view> fields = {list};
  EXPECT_EQ(clientAddress(address("10.0.0.1"), fields, proxies), address("203.0.113.5"));
}

}  // namespace
}  // namespace tormel::collector
