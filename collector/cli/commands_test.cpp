#include "cli/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tormel::collector {
namespace {

TEST(CollectorDatabaseDefault, TakesTheUrlThenTheStateDirectoryThenTheHome) {
  struct item {
    databaseDefaults environment;
    std::string database;
  };
  const std::vector<item> cases = {
      {{"postgresql://db/reports", "/var/lib/x", "/home/a"}, "postgresql://db/reports"},
      {{"", "/var/lib/ram-tormel-collector", "/home/a"},
       "/var/lib/ram-tormel-collector/reports.db"},
      // systemd lists one directory per name, colon apart.
      {{"", "/var/lib/one:/var/lib/two", "/home/a"}, "/var/lib/one/reports.db"},
      {{"", "", "/home/a"}, "/home/a/.local/state/ram-tormel-collector/reports.db"},
      // A relative HOME names no place the operator chose.
      {{"", "", "home"}, ""},
      {{"", "", ""}, ""},
  };
  for (const auto& [environment, database] : cases) {
    EXPECT_EQ(defaultDatabase(environment), database) << environment.stateDirectory;
  }
}

TEST(CollectorListen, TakesAnAddressAndAPortOnly) {
  struct item {
    std::string text;
    bool ok;
    std::string address;
    std::uint16_t port;
  };
  const std::vector<item> cases = {
      {"127.0.0.1:8443", true, "127.0.0.1", 8443},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"[::]:65535", true, "::", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:08080", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {"localhost:8080", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {":8080", false, "", 0},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.text);
    std::string address;
    std::uint16_t port = 1;
    Status parsed = parseListen(expected.text, address, port);
    EXPECT_EQ(parsed.ok(), expected.ok);
    if (expected.ok) {
      EXPECT_EQ(address, expected.address);
      EXPECT_EQ(port, expected.port);
    }
  }
}

TEST(CollectorServeWords, DefaultsFollowTls) {
  const databaseDefaults home{"", "", "/home/a"};
  auto plain = parseServe({}, home);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->listenAddress, "127.0.0.1");
  EXPECT_EQ(plain->listenPort, 8080);
  EXPECT_EQ(plain->keepDays, 20);
  EXPECT_EQ(plain->maxConnections, 128U);
  EXPECT_TRUE(plain->databaseInHome);
  EXPECT_FALSE(plain->tlsCertificate);

  auto tls = parseServe({"--tls-cert", "c.pem", "--tls-key=k.pem", "--database", "/d.db"}, home);
  ASSERT_TRUE(tls) << tls.error().text;
  EXPECT_EQ(tls->listenPort, 8443);
  EXPECT_EQ(tls->tlsCertificate, "c.pem");
  EXPECT_EQ(tls->tlsKey, "k.pem");
  EXPECT_EQ(tls->database, "/d.db");
  EXPECT_FALSE(tls->databaseInHome);

  auto proxies = parseServe({"--trust-proxy", "10.0.0.0/8", "--trust-proxy=::1", "--keep-days",
                             "365", "--listen", "[::1]:9000", "--max-connections=1000000"},
                            {"postgresql://db/x", "", "/home/a"});
  ASSERT_TRUE(proxies) << proxies.error().text;
  EXPECT_EQ(proxies->trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(proxies->keepDays, 365);
  EXPECT_EQ(proxies->maxConnections, 1000000U);
  EXPECT_EQ(proxies->listenAddress, "::1");
  EXPECT_EQ(proxies->database, "postgresql://db/x");
  EXPECT_FALSE(proxies->databaseInHome);
}

TEST(CollectorServeWords, RefusesWhatWouldStartTheWrongServer) {
  const databaseDefaults home{"", "", "/home/a"};
  const std::vector<std::vector<std::string>> cases = {
      {"--tls-cert", "c.pem"},
      {"--tls-key", "k.pem"},
      {"--keep-days", "0"},
      {"--keep-days", "-1"},
      {"--keep-days", "36501"},
      {"--keep-days", "7d"},
      {"--keep-days"},
      {"--max-connections", "0"},
      {"--max-connections", "1000001"},
      {"--max-connections", "012"},
      {"--max-connections", "10k"},
      {"--max-connections", ""},
      {"--trust-proxy", "10.0.0.1/8"},
      {"--trust-proxy", "proxy.example"},
      {"--listen", "example.org:80"},
      {"--database"},
      {"--port", "80"},
      {"serve"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_FALSE(parseServe(words, home).ok());
  }
  EXPECT_FALSE(parseServe({}, {"", "", ""}).ok());
  EXPECT_FALSE(parseCheck({"--listen", "127.0.0.1:1"}, home).ok());
  EXPECT_EQ(parseCheck({}, home)->database, "/home/a/.local/state/ram-tormel-collector/reports.db");
}

}  // namespace
}  // namespace tormel::collector
