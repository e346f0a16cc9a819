/*
 * Checks the proxy choice, the reading of the environment and both loopback tests, mostly through
 * tables of inputs and expected answers. One loop runs each table, and SCOPED_TRACE names the
 * failing row. The choice tests fill proxyEnvironment by hand, so the variables of the machine
 * running them play no part; only the environment test sets variables. Hosts are handled purely as
 * text and addresses, with no name looked up and no connection made.
 */
#include "upload/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_servers.h"

namespace tormel::upload {
namespace {

// One request with one exception list. The name serves only to identify the row in a failure.
struct choiceCase {
  std::string name;
  std::string scheme;
  std::string host;
  int port;
  // Replaces the empty list of the shared environment for this row.
  std::string noProxy;
  // The whole proxy URL, or "" where the request must go direct.
  std::string expected;
};

TEST(proxyFor, ChoosesByScheme_HostAndExceptions) {
  // The two proxies differ, so a result also shows which of the variables was used.
  proxyEnvironment env{"http://secure.proxy:3128", "http://plain.proxy:8080", ""};
  const std::string secure = env.httpsProxy;
  const std::string plain = env.httpProxy;
  const std::vector<choiceCase> cases = {
      {"https uses HTTPS_PROXY", "https", "reports.example", 443, "", secure},
      {"http uses HTTP_PROXY", "http", "reports.example", 80, "", plain},
      {"scheme in capitals", "HTTPS", "reports.example", 443, "", secure},
      {"other schemes use none", "ftp", "reports.example", 21, "", ""},
      {"localhost", "https", "localhost", 443, "", ""},
      {"LOCALHOST", "http", "LOCALHOST", 80, "", ""},
      {"127.0.0.1", "https", "127.0.0.1", 443, "", ""},
      {"anywhere in 127/8", "https", "127.200.3.4", 443, "", ""},
      {"::1 bracketed", "https", "[::1]", 443, "", ""},
      {"::1 bare", "https", "::1", 443, "", ""},
      {"IPv4-mapped loopback", "https", "[::ffff:127.0.0.1]", 443, "", ""},
      {"a longer name is no loopback", "https", "localhost.example", 443, "", secure},
      {"128.0.0.1 is no loopback", "https", "128.0.0.1", 443, "", secure},
      {"::2 is no loopback", "https", "[::2]", 443, "", secure},
      {"star", "https", "reports.example", 443, "*", ""},
      {"star with blanks", "https", "reports.example", 443, " * ", ""},
      {"exact name", "https", "reports.example", 443, "reports.example", ""},
      {"name in letter case", "https", "Reports.Example", 443, "REPORTS.example", ""},
      {"name covers subdomains", "https", "a.reports.example", 443, "reports.example", ""},
      {"name is no bare suffix", "https", "badreports.example", 443, "reports.example", secure},
      {"leading dot: subdomain", "https", "a.reports.example", 443, ".reports.example", ""},
      {"leading dot: not itself", "https", "reports.example", 443, ".reports.example", secure},
      {"star dot: subdomain", "https", "a.reports.example", 443, "*.reports.example", ""},
      {"star dot: not itself", "https", "reports.example", 443, "*.reports.example", secure},
      {"list with blanks", "https", "reports.example", 443, "other.example , reports.example", ""},
      {"empty entries", "https", "reports.example", 443, ",,reports.example,", ""},
      {"no match in list", "https", "reports.example", 443, "other.example,another", secure},
      {"port matches", "https", "reports.example", 8443, "reports.example:8443", ""},
      {"port differs", "https", "reports.example", 443, "reports.example:8443", secure},
      {"default port counts", "https", "reports.example", 443, "reports.example:443", ""},
      {"IP literal", "https", "10.1.2.3", 443, "10.1.2.3", ""},
      {"IP literal differs", "https", "10.1.2.4", 443, "10.1.2.3", secure},
      {"IP with port", "https", "10.1.2.3", 443, "10.1.2.3:443", ""},
      {"IP with other port", "https", "10.1.2.3", 443, "10.1.2.3:80", secure},
      {"CIDR v4", "https", "10.1.2.3", 443, "10.0.0.0/8", ""},
      {"CIDR v4 outside", "https", "11.1.2.3", 443, "10.0.0.0/8", secure},
      {"CIDR /32", "https", "10.1.2.3", 443, "10.1.2.3/32", ""},
      {"CIDR /0", "https", "192.0.2.1", 443, "0.0.0.0/0", ""},
      {"CIDR v6", "https", "[2001:db8::5]", 443, "2001:db8::/32", ""},
      {"CIDR v6 outside", "https", "[2001:db9::5]", 443, "2001:db8::/32", secure},
      {"CIDR does not cover names", "https", "reports.example", 443, "10.0.0.0/8", secure},
      {"IPv6 literal", "https", "[2001:db8::1]", 443, "2001:db8::1", ""},
      {"IPv6 bracketed with port", "https", "[2001:db8::1]", 443, "[2001:db8::1]:443", ""},
      {"IPv6 bracketed other port", "https", "[2001:db8::1]", 443, "[2001:db8::1]:80", secure},
      {"bad CIDR is ignored", "https", "10.1.2.3", 443, "10.0.0.0/99", secure},
      {"prefix of four digits is no range", "https", "10.1.2.3", 443, "10.0.0.0/0008", secure},
      {"CIDR /128", "https", "[2001:db8::1]", 443, "2001:db8::1/128", ""},
      {"CIDR /128 differs", "https", "[2001:db8::2]", 443, "2001:db8::1/128", secure},
      {"CIDR v6 with a zone", "https", "[fe80::1]", 443, "fe80::%eth0/64", ""},
      // IPv4 compares with its IPv4-mapped IPv6 form, in either direction.
      {"CIDR v4 covers the mapped form", "https", "[::ffff:10.1.2.3]", 443, "10.0.0.0/8", ""},
      {"mapped CIDR covers IPv4", "https", "10.1.2.3", 443, "::ffff:10.0.0.0/104", ""},
      {"mapped literal is the IPv4 one", "https", "10.1.2.3", 443, "::ffff:10.1.2.3", ""},
      {"CIDR v4 /0 is no IPv6 range", "https", "[2001:db8::1]", 443, "0.0.0.0/0", secure},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so no exception list carries over to the next.
    proxyEnvironment withExceptions = env;
    withExceptions.noProxy = row.noProxy;
    EXPECT_EQ(proxyFor(withExceptions, row.scheme, row.host, row.port), row.expected);
  }
}

// With both proxy fields empty the answer is "" for an ordinary host that neither loopback nor an
// exception would exempt.
TEST(proxyFor, NoProxyConfiguredMeansDirect) {
  proxyEnvironment none;
  EXPECT_EQ(proxyFor(none, "https", "reports.example", 443), "");
  EXPECT_EQ(proxyFor(none, "http", "reports.example", 80), "");
}

TEST(proxyFor, AProxyWithoutSchemeIsAnHttpOne) {
  // The last three rows already carry a scheme and must come back unchanged, including one that is
  // not HTTP at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proxy.local:3128", "http://proxy.local:3128"},
      {"10.0.0.1:8080", "http://10.0.0.1:8080"},
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"https://proxy.local:3129", "https://proxy.local:3129"},
      {"socks5://proxy.local:1080", "socks5://proxy.local:1080"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    proxyEnvironment env{given, given, ""};
    EXPECT_EQ(proxyFor(env, "https", "reports.example", 443), expected);
    EXPECT_EQ(proxyFor(env, "http", "reports.example", 80), expected);
  }
}

TEST(proxyFromEnvironment, UpperCaseFirstAndEmptyMeansUnset) {
  struct envCase {
    std::string name;
    // Applied in order after all the names are cleared; a name left out of the row stays unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    proxyEnvironment expected;
  };
  // Each variable has its own letter, and its case tells the two spellings apart: "S" can only
  // come from HTTPS_PROXY and "s" only from https_proxy. A mixed-up name therefore shows in the
  // result.
  const std::vector<envCase> cases = {
      {"nothing set", {}, {"", "", ""}},
      {"upper case",
       {{"HTTPS_PROXY", "s"}, {"HTTP_PROXY", "p"}, {"NO_PROXY", "n"}},
       {"s", "p", "n"}},
      {"lower case",
       {{"https_proxy", "s"}, {"http_proxy", "p"}, {"no_proxy", "n"}},
       {"s", "p", "n"}},
      {"upper wins",
       {{"HTTPS_PROXY", "S"},
        {"https_proxy", "s"},
        {"HTTP_PROXY", "P"},
        {"http_proxy", "p"},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {"S", "P", "N"}},
      {"empty upper falls back", {{"HTTPS_PROXY", ""}, {"https_proxy", "s"}}, {"s", "", ""}},
      {"ALL_PROXY is not read", {{"ALL_PROXY", "a"}, {"all_proxy", "a"}}, {"", "", ""}},
  };
  // Every name a row may set, ALL_PROXY included. Clearing them all keeps proxy settings of the
  // machine running the test from leaking into the expected values.
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                         "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Holds the guards until the end of the iteration, so they are still alive when the
    // environment is read below.
    std::vector<std::unique_ptr<testing::scopedEnv>> env;
    for (const char* name : names) {
      env.push_back(std::make_unique<testing::scopedEnv>(name, std::nullopt));
    }
    // Must follow the clearing loop; the other way round, the row's own values would be removed
    // again.
    for (const auto& [name, value] : row.vars) {
      env.push_back(std::make_unique<testing::scopedEnv>(name, value));
    }
    proxyEnvironment got = proxyFromEnvironment();
    // The struct has no equality operator, so its fields are compared one by one, which also shows
    // which variable went wrong.
    EXPECT_EQ(got.httpsProxy, row.expected.httpsProxy);
    EXPECT_EQ(got.httpProxy, row.expected.httpProxy);
    EXPECT_EQ(got.noProxy, row.expected.noProxy);
  }
}

TEST(isLoopbackHost, NamesAndAddressesOfThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"foo.localhost", true},
      {"A.B.LOCALHOST.", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.9]", true},
      // A connection to the unspecified address goes to this machine.
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"[::]", true},
      {"[::ffff:0.0.0.0]", true},
      // Short and numeric forms that the resolver reads as addresses.
      {"127.1", true},
      {"0", true},
      {"2130706433", true},
      {"0x7f.1", true},
      {"017700000001", true},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"localhost..", false},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"[::2]", false},
      {"[::ffff:10.0.0.1]", false},
      {"10.0.0.1", false},
      {"127.0.0.1 x", false},
      {"cafe", false},
      {"", false},
      {"reports.example", false},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(isLoopbackHost(host), expected);
  }
}

TEST(isLoopbackAddress, TheAddressAConnectionGoesTo) {
  // The family is given explicitly because it selects both the structure to fill and the inet_pton
  // format.
  const struct {
    int family;
    const char* text;
    bool expected;
  } cases[] = {
      {AF_INET, "127.0.0.1", true},
      {AF_INET, "127.9.8.7", true},
      {AF_INET, "0.0.0.0", true},
      {AF_INET, "0.0.0.9", true},
      {AF_INET, "10.0.0.1", false},
      {AF_INET, "128.0.0.1", false},
      {AF_INET, "1.0.0.0", false},
      {AF_INET6, "::1", true},
      {AF_INET6, "::", true},
      {AF_INET6, "::ffff:127.0.0.2", true},
      {AF_INET6, "::ffff:0.0.0.0", true},
      {AF_INET6, "::2", false},
      {AF_INET6, "fe80::1", false},
      {AF_INET6, "::ffff:192.0.2.1", false},
      {AF_INET6, "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Large enough and suitably aligned for either family; zeroed, so the fields not set below
    // have fixed values.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (c.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      // Stops the test if the table's text is no valid address, rather than judging a half-filled
      // structure.
      ASSERT_EQ(inet_pton(AF_INET, c.text, &v4->sin_addr), 1);
      // The exact size for the family, not that of the storage, so that one byte less below falls
      // just under the accepted minimum.
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.text, &v6->sin6_addr), 1);
      length = sizeof *v6;
    }
    EXPECT_EQ(isLoopbackAddress(reinterpret_cast<sockaddr*>(&storage), length), c.expected);
    // Cut short, it is no address at all.
    EXPECT_FALSE(isLoopbackAddress(reinterpret_cast<sockaddr*>(&storage), length - 1));
  }
  // The length passed is ample for both IP structures, so it is the family alone that leads to the
  // refusal.
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_FALSE(isLoopbackAddress(reinterpret_cast<sockaddr*>(&local), sizeof local));
}

}  // namespace
}  // namespace tormel::upload
