/*
 * Turns the words of the command line into a checked config and hands it to the command that was
 * named. runCollector picks the command, answers a request for help before anything is parsed, and
 * gives the parser the rest of the words with a snapshot of the environment. The parsers walk the
 * words with takeValue and takeFlag, mostly keeping raw text, and settle numbers, defaults and
 * conflicts after the last word, so the order of options does not matter. An error from a parser
 * ends as one line and the command's usage on standard error, and the command is not run.
 */
#include "cli/commands.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>

#include "base/environment.h"
#include "base/output.h"
#include "cli/check.h"
#include "cli/prune.h"
#include "cli/serve.h"
#include "cli/summary.h"
#include "limits/address.h"
#include "summary/fleet_view.h"

namespace tormel::collector {
namespace {

// Printed on standard output when help is asked for, and on standard error when the command is
// absent or unknown.
constexpr std::string_view kProgramUsage =
    "Usage: ram-tormel-collector COMMAND [OPTIONS]\n"
    "\n"
    "Receives the RAM reports of ram-tormel agents and keeps them in a database.\n"
    "\n"
    "Commands:\n"
    "  serve   take reports on POST /api/ram/report\n"
    "  check   open the database and print its kind, schema version and row counts\n"
    "  summary print the fleet per day: devices, percentiles, RAM sizes\n"
    "  prune   apply retention now: roll up the days past --keep-days and delete their rows\n"
    "\n"
    "Run 'ram-tormel-collector COMMAND --help' for a command's options.\n";

// The defaults and bounds in this text are typed by hand: they have to follow the kDefault
// constants, kMostConnections and the ranges that parseServe passes to parseBounded.
constexpr std::string_view kServeUsage =
    "Usage: ram-tormel-collector serve [--listen ADDR:PORT] [--database PATH|postgresql://...]\n"
    "                                  [--tls-cert FILE --tls-key FILE] [--trust-proxy CIDR]...\n"
    "                                  [--keep-days N] [--network-limit N] [--max-connections N]\n"
    "                                  [--device-interval SECONDS]\n"
    "                                  [--read-token-file FILE | --public-summary]\n"
    "\n"
    "Takes reports on POST /api/ram/report and stores each once, and shows the\n"
    "fleet on GET / (the page), /api/summary, /api/summary.csv and /metrics.\n"
    "\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:8443 with TLS,\n"
    "                       127.0.0.1:8080 without; IPv6 as [::1]:8443)\n"
    "  --database WHERE     an SQLite file, or a postgresql:// URL (default:\n"
    "                       DATABASE_URL, else $STATE_DIRECTORY/reports.db, else\n"
    "                       ~/.local/state/ram-tormel-collector/reports.db)\n"
    "  --tls-cert FILE      the certificate and its chain (PEM); with --tls-key,\n"
    "                       TLS 1.2 and 1.3; without both, plain HTTP for a proxy\n"
    "  --tls-key FILE       the certificate's key (PEM); both are read again on SIGHUP\n"
    "  --trust-proxy CIDR   a proxy whose X-Forwarded-For is believed (repeatable)\n"
    "  --keep-days N        days a device's reports are kept (default 20)\n"
    "  --network-limit N    reports a minute from one client network, an IPv4 /24\n"
    "                       or IPv6 /56 (default 120, at most 65535); past it, 429\n"
    "  --device-interval SECONDS\n"
    "                       at most one stored report of a device each SECONDS\n"
    "                       (default 10, at most 86400); past it, 429\n"
    "  --max-connections N  connections held at once, from 1 to 1000000 (default\n"
    "                       128); past it a new one is closed at once\n"
    "  --read-token-file FILE\n"
    "                       the bearer token of the read side: at least 32 printable\n"
    "                       ASCII characters and at most one final newline; read at\n"
    "                       the start and on SIGHUP (default:\n"
    "                       $CREDENTIALS_DIRECTORY/read-token when that is set)\n"
    "  --public-summary     serve the page, the summary and /metrics without a token\n";

// The 30 days here repeat summaryConfig's initial value, and the range 1 to 366 is spelled again
// in parseSummary's error.
constexpr std::string_view kSummaryUsage =
    "Usage: ram-tormel-collector summary [--database PATH|postgresql://...] [--json]\n"
    "                                    [--days N]\n"
    "\n"
    "Prints the fleet per day, oldest first: devices, the 10th, 50th and 90th\n"
    "percentile of the available share, and the RAM sizes and available shares\n"
    "in buckets, those of fewer than 5 devices merged with a neighbour.\n"
    "\n"
    "  --database WHERE     as for serve\n"
    "  --json               the JSON of GET /api/summary instead of the table\n"
    "  --days N             the last N days, today included (1 to 366, default 30)\n";

constexpr std::string_view kCheckUsage =
    "Usage: ram-tormel-collector check [--database PATH|postgresql://...]\n"
    "\n"
    "Opens the database and prints its kind, schema version and row counts;\n"
    "exits 1 with the reason when it cannot.\n"
    "\n"
    "  --database WHERE     as for serve\n";

// The default of 20 repeats kDefaultKeepDays, which pruneConfig and serveConfig share.
constexpr std::string_view kPruneUsage =
    "Usage: ram-tormel-collector prune [--database PATH|postgresql://...] [--keep-days N]\n"
    "\n"
    "Applies retention now, as serve does each hour: every day before today - N\n"
    "is rolled up a last time into the fleet aggregates, which are kept, and its\n"
    "per-device reports are deleted. Prints what it did.\n"
    "\n"
    "  --database WHERE     as for serve\n"
    "  --keep-days N        days a device's reports are kept (default 20)\n";

// Looks at every word without regard to its place, so help wins over a wrong word beside it, and
// also where "--help" stands as the value of an option.
bool isHelp(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (word == "--help" || word == "-h") {
      return true;
    }
  }
  return false;
}

// The value after an option, as "--name VALUE" or "--name=VALUE".
bool takeValue(const std::vector<std::string>& words, std::size_t& at, std::string_view name,
               std::optional<std::string>& value, Status& status) {
  // True means that the word was this option, even if its value is missing; that error is left in
  // status, so a caller has to look at status before it uses the value. False leaves at, value and
  // status untouched.
  const std::string& word = words[at];
  if (word == name) {
    if (at + 1 >= words.size()) {
      status = makeError(std::string(name) + " needs a value", EINVAL);
      return true;
    }
    // Moves the caller's index onto the value, and the caller's loop then steps past it. The next
    // word is taken whatever it looks like: "--database --json" names a database called "--json".
    // A repeated option overwrites the earlier value.
    value = words[++at];
    return true;
  }
  // The size test comes first so that word[name.size()] exists, and the '=' test keeps a longer
  // option with the same beginning from matching. For "--days=7" the name has 6 characters, so the
  // value starts at 7; "--days=" gives an empty value, not an error.
  if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
      word[name.size()] == '=') {
    value = word.substr(name.size() + 1);
    return true;
  }
  return false;
}

// A whole number from least to most, in plain digits; the error names the
// option and what it counts.
Result<std::uint32_t> parseBounded(const std::string& text, std::string_view option,
                                   std::uint32_t least, std::uint32_t most, std::string_view what) {
  // Each way to fail gives this same message, built from the bounds in force, so the text cannot
  // drift from the check.
  const auto refusal = [&] {
    return makeError(std::string(option) + " wants a whole number of " + std::string(what) +
                         " from " + std::to_string(least) + " to " + std::to_string(most),
                     EINVAL);
  };
  // Ten digits are enough for any 32-bit number, and the cap keeps the sum below far from
  // overflowing 64 bits. Leading zeros are refused ("020"), while a lone "0" passes here and is
  // left to the range check.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
    return refusal();
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return refusal();
    }
    // "120" grows as 1, 12, 120. Ten digits can reach 9999999999, which is past 32 bits, so the
    // sum is kept in 64.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Has to come before the cast: 4294967297 would otherwise be cut down to 1 and accepted.
  if (value < least || value > most) {
    return refusal();
  }
  return static_cast<std::uint32_t>(value);
}

// Shared by serve and prune so that both take the same range; its top, 36500, fits an int on every
// platform with 32-bit ints.
Result<int> parseKeepDays(const std::string& text) {
  TORMEL_TRY_ASSIGN(auto days, parseBounded(text, "--keep-days", 1, 36500, "days"));
  return static_cast<int>(days);
}

// Matches the whole word only, so "--json=1" is not taken and ends as an unknown word. The index
// is passed by value because a flag uses up no further word.
bool takeFlag(const std::vector<std::string>& words, std::size_t at, std::string_view name,
              bool& flag) {
  if (words[at] != name) {
    return false;
  }
  flag = true;
  return true;
}

// Reached when no option of the command claimed the word, which covers stray arguments as well as
// mistyped options.
Error unknownWord(const std::string& word) {
  return makeError("unknown word: " + word, EINVAL);
}

}  // namespace

// An empty variable counts as one that is not set. The result is only a name: nothing here checks
// that the database exists or can be opened.
std::string defaultDatabase(const databaseDefaults& environment) {
  if (!environment.databaseUrl.empty()) {
    return environment.databaseUrl;
  }
  if (!environment.stateDirectory.empty()) {
    // systemd lists one directory per StateDirectory= name, colon apart.
    const std::string first =
        environment.stateDirectory.substr(0, environment.stateDirectory.find(':'));
    if (!first.empty()) {
      return first + "/reports.db";
    }
  }
  // Only an absolute HOME is used, since a relative one would make the database depend on the
  // directory the program was started in.
  if (!environment.home.empty() && environment.home[0] == '/') {
    return environment.home + "/.local/state/ram-tormel-collector/reports.db";
  }
  return "";
}

// Both outputs are written at the very end, so a refused text leaves them as they were.
Status parseListen(const std::string& text, std::string& address, std::uint16_t& port) {
  // The last colon parts the port from the address, because an IPv6 address has colons of its own:
  // "[::1]:8443" gives "[::1]" and "8443".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return makeError("--listen wants ADDR:PORT", EINVAL);
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!parseIpAddress(host) || host.find(':') == std::string::npos) {
      return makeError("--listen: not an IPv6 address in brackets: " + host, EINVAL);
    }
  } else if (host.find(':') != std::string::npos || !parseIpAddress(host)) {
    return makeError("--listen wants an IP address (IPv6 in brackets), not a name", EINVAL);
  }
  // Five digits at most, so the sum below stays under 100000 and cannot overflow. "0" passes and
  // gives port 0; "080" does not.
  if (portText.empty() || portText.size() > 5 || (portText.size() > 1 && portText[0] == '0')) {
    return makeError("--listen: not a port: " + portText, EINVAL);
  }
  unsigned value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') {
      return makeError("--listen: not a port: " + portText, EINVAL);
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Needed before the cast to 16 bits, where 65536 would turn into 0.
  if (value > 65535) {
    return makeError("--listen: not a port: " + portText, EINVAL);
  }
  // The address is stored without its brackets, the form that serveConfig promises.
  address = host;
  port = static_cast<std::uint16_t>(value);
  return {};
}

Result<serveConfig> parseServe(const std::vector<std::string>& words,
                               const databaseDefaults& environment) {
  serveConfig config;
  std::optional<std::string> listen;
  std::optional<std::string> database;
  std::optional<std::string> keepDays;
  std::optional<std::string> networkLimit;
  std::optional<std::string> deviceInterval;
  std::optional<std::string> maxConnections;
  for (std::size_t at = 0; at < words.size(); ++at) {
    Status status;
    // New for each word, so it is set only when this very word was --trust-proxy; that is how the
    // option can be repeated and each range added once.
    std::optional<std::string> proxy;
    // The chain stops at the first option that claims the word, so the index moves by one value at
    // most in each turn.
    if (takeValue(words, at, "--listen", listen, status) ||
        takeValue(words, at, "--database", database, status) ||
        takeValue(words, at, "--tls-cert", config.tlsCertificate, status) ||
        takeValue(words, at, "--tls-key", config.tlsKey, status) ||
        takeValue(words, at, "--keep-days", keepDays, status) ||
        takeValue(words, at, "--network-limit", networkLimit, status) ||
        takeValue(words, at, "--device-interval", deviceInterval, status) ||
        takeValue(words, at, "--max-connections", maxConnections, status) ||
        takeValue(words, at, "--trust-proxy", proxy, status) ||
        takeValue(words, at, "--read-token-file", config.readTokenFile, status) ||
        takeFlag(words, at, "--public-summary", config.publicSummary)) {
      // Comes first because a claimed option may still lack its value.
      TORMEL_TRY(status);
      if (proxy) {
        // Checked here, so that a mistyped range stops the start.
        if (auto range = parseCidr(*proxy); !range) {
          return makeError("--trust-proxy: " + range.error().text, EINVAL);
        }
        config.trustedProxies.push_back(*proxy);
      }
      continue;
    }
    return unknownWord(words[at]);
  }
  // True when exactly one of the two was given; both or neither is fine.
  if (config.tlsCertificate.has_value() != config.tlsKey.has_value()) {
    return makeError("--tls-cert and --tls-key go together", EINVAL);
  }
  if (listen) {
    TORMEL_TRY(parseListen(*listen, config.listenAddress, config.listenPort));
  } else {
    config.listenAddress = "127.0.0.1";
    // Depends on whether a certificate was given, which is known only after all the words are
    // read.
    config.listenPort = config.tlsCertificate ? 8443 : 8080;
  }
  if (keepDays) {
    TORMEL_TRY_ASSIGN(config.keepDays, parseKeepDays(*keepDays));
  }
  // The bounds of the limit tables themselves.
  if (networkLimit) {
    TORMEL_TRY_ASSIGN(config.networkLimit,
                      parseBounded(*networkLimit, "--network-limit", 1, 65535, "reports"));
  }
  if (deviceInterval) {
    TORMEL_TRY_ASSIGN(config.deviceIntervalSeconds,
                      parseBounded(*deviceInterval, "--device-interval", 1, 86400, "seconds"));
  }
  if (maxConnections) {
    TORMEL_TRY_ASSIGN(config.maxConnections, parseBounded(*maxConnections, "--max-connections", 1,
                                                          kMostConnections, "connections"));
  }
  // A given --database wins even when it is empty: "--database=" ends in the error below and does
  // not fall back to the environment.
  config.database = database ? *database : defaultDatabase(environment);
  if (config.database.empty()) {
    return makeError("no database: give --database, DATABASE_URL or STATE_DIRECTORY", EINVAL);
  }
  config.databaseInHome =
      !database && environment.databaseUrl.empty() && environment.stateDirectory.empty();
  // Looks at the options only, so it has to stay ahead of the credentials default below; after it,
  // --public-summary would be refused wherever CREDENTIALS_DIRECTORY is set.
  if (config.publicSummary && config.readTokenFile) {
    return makeError("--public-summary and --read-token-file exclude each other", EINVAL);
  }
  // With no option and no credentials directory, readTokenFile stays empty and the config is still
  // returned; that case is not an error of the command line.
  if (!config.publicSummary && !config.readTokenFile && !environment.credentialsDirectory.empty()) {
    config.readTokenFile = environment.credentialsDirectory + "/read-token";
  }
  return config;
}

// Takes one option, and uses the same fallbacks as serve, so that in the same environment both
// name the same database.
Result<checkConfig> parseCheck(const std::vector<std::string>& words,
                               const databaseDefaults& environment) {
  std::optional<std::string> database;
  for (std::size_t at = 0; at < words.size(); ++at) {
    Status status;
    if (takeValue(words, at, "--database", database, status)) {
      TORMEL_TRY(status);
      continue;
    }
    return unknownWord(words[at]);
  }
  checkConfig config;
  config.database = database ? *database : defaultDatabase(environment);
  if (config.database.empty()) {
    return makeError("no database: give --database, DATABASE_URL or STATE_DIRECTORY", EINVAL);
  }
  return config;
}

Result<summaryConfig> parseSummary(const std::vector<std::string>& words,
                                   const databaseDefaults& environment) {
  summaryConfig config;
  std::optional<std::string> database;
  std::optional<std::string> days;
  for (std::size_t at = 0; at < words.size(); ++at) {
    Status status;
    if (takeValue(words, at, "--database", database, status) ||
        takeValue(words, at, "--days", days, status) ||
        takeFlag(words, at, "--json", config.json)) {
      TORMEL_TRY(status);
      continue;
    }
    return unknownWord(words[at]);
  }
  if (days) {
    // The range is decided by parseSummaryDays; the message below only repeats its bounds and has
    // to be changed along with them.
    const auto parsed = parseSummaryDays(*days);
    if (!parsed) {
      return makeError("--days wants a whole number of days from 1 to 366", EINVAL);
    }
    config.days = *parsed;
  }
  config.database = database ? *database : defaultDatabase(environment);
  if (config.database.empty()) {
    return makeError("no database: give --database, DATABASE_URL or STATE_DIRECTORY", EINVAL);
  }
  return config;
}

Result<pruneConfig> parsePrune(const std::vector<std::string>& words,
                               const databaseDefaults& environment) {
  std::optional<std::string> database;
  std::optional<std::string> keepDays;
  for (std::size_t at = 0; at < words.size(); ++at) {
    Status status;
    if (takeValue(words, at, "--database", database, status) ||
        takeValue(words, at, "--keep-days", keepDays, status)) {
      TORMEL_TRY(status);
      continue;
    }
    return unknownWord(words[at]);
  }
  pruneConfig config;
  // Without the option, the config keeps kDefaultKeepDays, as serve does.
  if (keepDays) {
    TORMEL_TRY_ASSIGN(config.keepDays, parseKeepDays(*keepDays));
  }
  config.database = database ? *database : defaultDatabase(environment);
  if (config.database.empty()) {
    return makeError("no database: give --database, DATABASE_URL or STATE_DIRECTORY", EINVAL);
  }
  return config;
}

int runCollector(const std::vector<std::string>& args) {
  if (args.empty()) {
    // No command counts as misuse, so the usage goes to standard error with status 2, unlike the
    // same text when help is asked for.
    writeTo(stderr, kProgramUsage);
    return kExitUsage;
  }
  const std::string& command = args[0];
  const std::vector<std::string> words(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    writeTo(stdout, kProgramUsage);
    return kExitOk;
  }
  // Filled by position, and all four members are strings, so a swapped pair would still compile:
  // the order has to be that of databaseDefaults.
  const databaseDefaults environment{environmentValue("DATABASE_URL"),
                                     environmentValue("STATE_DIRECTORY"), environmentValue("HOME"),
                                     environmentValue("CREDENTIALS_DIRECTORY")};
  // The reason comes before the usage text, and the status tells a wrong command line (2) from a
  // command that ran and failed (1).
  auto misused = [](const Error& error, std::string_view usage) {
    writeTo(stderr, "ram-tormel-collector: " + error.text + "\n");
    writeTo(stderr, usage);
    return kExitUsage;
  };
  if (command == "serve") {
    // Asked before parsing, so "serve --bogus --help" prints the usage and exits 0, where the
    // parser would have stopped at "--bogus".
    if (isHelp(words)) {
      writeTo(stdout, kServeUsage);
      return kExitOk;
    }
    auto config = parseServe(words, environment);
    if (!config) {
      return misused(config.error(), kServeUsage);
    }
    return runServe(*config);
  }
  if (command == "check") {
    if (isHelp(words)) {
      writeTo(stdout, kCheckUsage);
      return kExitOk;
    }
    auto config = parseCheck(words, environment);
    if (!config) {
      return misused(config.error(), kCheckUsage);
    }
    return runCheck(*config);
  }
  if (command == "summary") {
    if (isHelp(words)) {
      writeTo(stdout, kSummaryUsage);
      return kExitOk;
    }
    auto config = parseSummary(words, environment);
    if (!config) {
      return misused(config.error(), kSummaryUsage);
    }
    return runSummary(*config);
  }
  if (command == "prune") {
    if (isHelp(words)) {
      writeTo(stdout, kPruneUsage);
      return kExitOk;
    }
    auto config = parsePrune(words, environment);
    if (!config) {
      return misused(config.error(), kPruneUsage);
    }
    return runPrune(*config);
  }
  // The command has to be the first word: an option put before it, such as "--json summary", ends
  // here too.
  writeTo(stderr, "ram-tormel-collector: unknown command: " + command + "\n");
  writeTo(stderr, kProgramUsage);
  return kExitUsage;
}

}  // namespace tormel::collector
