/*
 * Holds the command-line parsers to the settings they must produce from a command's words and the
 * defaults of its environment. The environment is passed in as a databaseDefaults value, so a test
 * picks the URL, state directory and home itself. A parser gives back either a config, whose
 * fields are compared, or an error, whose text must in some tests name the option at fault. Tables
 * of inputs drive the longer tests, and SCOPED_TRACE adds the row's words to a failure.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tormel::collector {
namespace {

// The first source that is given wins. A state directory takes reports.db directly beneath it,
// while a home first gets .local/state/ram-tormel-collector. Of a list such as
// /var/lib/one:/var/lib/two the first directory is used.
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

// The text must hold a literal address, so a host name is refused. An IPv6 address needs brackets
// to part it from its port: ::1:8080 is itself a valid IPv6 address with 8080 as its last group.
// The brackets are dropped from the result.
TEST(CollectorListen, TakesAnAddressAndAPortOnly) {
  struct item {
    std::string text;
    bool ok;
    std::string address;
    std::uint16_t port;
  };
  // 65535 is the highest port 16 bits can hold, so 65536 is the first one refused. Port 0 is taken
  // and asks the system for a free port. A leading zero or a sign is refused even where the number
  // would fit.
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
    // Starts at 1 so that the row with port 0 shows the parser wrote the value and did not leave
    // it as it was.
    std::uint16_t port = 1;
    Status parsed = parseListen(expected.text, address, port);
    EXPECT_EQ(parsed.ok(), expected.ok);
    if (expected.ok) {
      EXPECT_EQ(address, expected.address);
      EXPECT_EQ(port, expected.port);
    }
  }
}

// The default port depends on TLS: 8080 over plain HTTP, 8443 once a certificate and a key are
// given. An explicit --listen replaces both the address and the port.
TEST(CollectorServeWords, DefaultsFollowTls) {
  const databaseDefaults home{"", "", "/home/a"};
  auto plain = parseServe({}, home);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->listenAddress, "127.0.0.1");
  EXPECT_EQ(plain->listenPort, 8080);
  EXPECT_EQ(plain->keepDays, 20);
  EXPECT_EQ(plain->networkLimit, 120u);
  EXPECT_EQ(plain->deviceIntervalSeconds, 10u);
  EXPECT_EQ(plain->maxConnections, 128U);
  // runServe makes the parent folders of the database file when this is set, so a path named with
  // --database must leave it false.
  EXPECT_TRUE(plain->databaseInHome);
  EXPECT_FALSE(plain->tlsCertificate);

  auto tls = parseServe({"--tls-cert", "c.pem", "--tls-key=k.pem", "--database", "/d.db"}, home);
  ASSERT_TRUE(tls) << tls.error().text;
  EXPECT_EQ(tls->listenPort, 8443);
  EXPECT_EQ(tls->tlsCertificate, "c.pem");
  EXPECT_EQ(tls->tlsKey, "k.pem");
  EXPECT_EQ(tls->database, "/d.db");
  EXPECT_FALSE(tls->databaseInHome);

  // --trust-proxy may be repeated: the values gather in the order given, ranges and single
  // addresses alike. 1000000 is the highest connection count taken; 1000001 is refused further
  // down.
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

  auto limits = parseServe({"--network-limit", "65535", "--device-interval=1"}, home);
  ASSERT_TRUE(limits) << limits.error().text;
  EXPECT_EQ(limits->networkLimit, 65535u);
  EXPECT_EQ(limits->deviceIntervalSeconds, 1u);
  auto widest = parseServe({"--network-limit=1", "--device-interval", "86400"}, home);
  ASSERT_TRUE(widest) << widest.error().text;
  EXPECT_EQ(widest->networkLimit, 1u);
  EXPECT_EQ(widest->deviceIntervalSeconds, 86400u);
}

// A limit past what its table can count, or not a number, stops the start
// with an error that names the option.
TEST(CollectorServeWords, LimitsAreWholeNumbersWithinTheirBounds) {
  const databaseDefaults home{"", "", "/home/a"};
  struct refusal {
    std::vector<std::string> words;
    const char* option;
  };
  // 4294967306 is 2^32 + 10, so a value cut to 32 bits before the check would pass as 10; the
  // bounds must be held against the full number. 99999999999999999999 does not even fit in 64
  // bits. 012, 1e3, 10s and the leading space show that the whole text must be plain digits
  // without a leading zero.
  const std::vector<refusal> cases = {
      {{"--network-limit", "0"}, "--network-limit"},
      {{"--network-limit", "65536"}, "--network-limit"},
      {{"--network-limit", "-5"}, "--network-limit"},
      {{"--network-limit", "012"}, "--network-limit"},
      {{"--network-limit", "1e3"}, "--network-limit"},
      {{"--network-limit", "99999999999999999999"}, "--network-limit"},
      {{"--network-limit="}, "--network-limit"},
      {{"--network-limit"}, "--network-limit"},
      {{"--device-interval", "0"}, "--device-interval"},
      {{"--device-interval", "86401"}, "--device-interval"},
      {{"--device-interval", "4294967306"}, "--device-interval"},
      {{"--device-interval", "10s"}, "--device-interval"},
      {{"--device-interval", " 10"}, "--device-interval"},
      {{"--device-interval"}, "--device-interval"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::PrintToString(item.words));
    auto parsed = parseServe(item.words, home);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().text.find(item.option), std::string::npos) << parsed.error().text;
  }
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
  // check has its own set of options: --listen, which serve takes, is an error here, while the
  // default database is the same.
  EXPECT_FALSE(parseCheck({"--listen", "127.0.0.1:1"}, home).ok());
  EXPECT_EQ(parseCheck({}, home)->database, "/home/a/.local/state/ram-tormel-collector/reports.db");
}

// --read-token-file goes before the read-token file in the credentials directory. --public-summary
// leaves the file unset even when credentials are there, so runServe reads no token at the start
// or on SIGHUP.
TEST(CollectorServeWords, TheReadTokenFileComesFromTheWordsOrTheCredentials) {
  databaseDefaults service{"", "/var/lib/c", "", "/run/credentials/c.service"};
  auto fromCredentials = parseServe({}, service);
  ASSERT_TRUE(fromCredentials) << fromCredentials.error().text;
  EXPECT_EQ(fromCredentials->readTokenFile, "/run/credentials/c.service/read-token");
  EXPECT_FALSE(fromCredentials->publicSummary);

  auto named = parseServe({"--read-token-file", "/etc/token"}, service);
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_EQ(named->readTokenFile, "/etc/token");

  auto open = parseServe({"--public-summary"}, service);
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_TRUE(open->publicSummary);
  EXPECT_EQ(open->readTokenFile, std::nullopt);

  // Without either, serve itself refuses to start.
  auto neither = parseServe({}, {"", "", "/home/a"});
  ASSERT_TRUE(neither) << neither.error().text;
  EXPECT_EQ(neither->readTokenFile, std::nullopt);
  EXPECT_FALSE(neither->publicSummary);

  // Naming a token file and opening the summary contradict each other, so the two words together
  // are refused; the credentials directory, which is a mere default, gives way instead.
  EXPECT_FALSE(parseServe({"--public-summary", "--read-token-file=/etc/token"}, service).ok());
  EXPECT_FALSE(parseServe({"--read-token-file"}, service).ok());
  EXPECT_FALSE(parseServe({"--public-summary=yes"}, service).ok());
}

// The day count runs from 1 to 366 and is 30 when not given. --json is a plain flag, so --json=1
// is refused.
TEST(CollectorSummaryWords, TakesTheDatabaseJsonAndADayCount) {
  const databaseDefaults home{"", "", "/home/a"};
  auto plain = parseSummary({}, home);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->days, 30);
  EXPECT_FALSE(plain->json);
  EXPECT_EQ(plain->database, "/home/a/.local/state/ram-tormel-collector/reports.db");
  auto chosen = parseSummary({"--json", "--days=366", "--database", "/d.db"}, home);
  ASSERT_TRUE(chosen) << chosen.error().text;
  EXPECT_TRUE(chosen->json);
  EXPECT_EQ(chosen->days, 366);
  EXPECT_EQ(chosen->database, "/d.db");
  // The first entry spells out its type so that the compiler can deduce the list's element type;
  // the braced entries alone give it nothing to deduce from.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--days", "0"},
                                                {"--days", "367"},
                                                {"--days"},
                                                {"--days", "7d"},
                                                {"--json=1"},
                                                {"--listen", "127.0.0.1:1"},
                                                {"extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_FALSE(parseSummary(words, home).ok());
  }
  EXPECT_FALSE(parseSummary({}, {"", "", ""}).ok());
}

// The default of 20 days is the same as serve's, so a prune by hand without options applies the
// retention of a service run without options.
TEST(CollectorPruneWords, TakesTheDatabaseAndTheDaysToKeep) {
  const databaseDefaults home{"", "", "/home/a"};
  auto plain = parsePrune({}, home);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->keepDays, 20);
  EXPECT_EQ(plain->database, "/home/a/.local/state/ram-tormel-collector/reports.db");

  struct item {
    std::vector<std::string> words;
    int keepDays;
    std::string database;
  };
  const std::vector<item> cases = {
      {{"--keep-days", "1"}, 1, "/home/a/.local/state/ram-tormel-collector/reports.db"},
      {{"--keep-days=36500", "--database", "/d.db"}, 36500, "/d.db"},
      {{"--database=postgresql://db/x", "--keep-days", "7"}, 7, "postgresql://db/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto config = parsePrune(c.words, home);
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->keepDays, c.keepDays);
    EXPECT_EQ(config->database, c.database);
  }
  EXPECT_EQ(parsePrune({}, {"postgresql://db/y", "/var/lib/x", "/home/a"})->database,
            "postgresql://db/y");
}

TEST(CollectorPruneWords, RefusesWhatItCannotApplyAndNamesTheOption) {
  const databaseDefaults home{"", "", "/home/a"};
  struct item {
    std::vector<std::string> words;
    const char* named;  // in the error
  };
  // The error has to quote the word at fault even when it is no option at all, such as now. The
  // space after 20, the plus and the leading zero are refused although each text could be read as
  // 20.
  const std::vector<item> cases = {
      {{"--keep-days", "0"}, "--keep-days"},
      {{"--keep-days", "36501"}, "--keep-days"},
      {{"--keep-days", "020"}, "--keep-days"},
      {{"--keep-days", "+20"}, "--keep-days"},
      {{"--keep-days", "20 "}, "--keep-days"},
      {{"--keep-days", "99999999999999999999"}, "--keep-days"},
      {{"--keep-days="}, "--keep-days"},
      {{"--keep-days"}, "--keep-days"},
      {{"--database"}, "--database"},
      {{"--listen", "127.0.0.1:1"}, "--listen"},
      {{"now"}, "now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto config = parsePrune(c.words, home);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().text.find(c.named), std::string::npos) << config.error().text;
  }
  EXPECT_FALSE(parsePrune({}, {"", "", ""}));
}

}  // namespace
}  // namespace tormel::collector
