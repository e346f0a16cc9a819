#include "cli/commands.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>

#include "base/environment.h"
#include "base/output.h"
#include "cli/check.h"
#include "cli/serve.h"
#include "limits/address.h"

namespace tormel::collector {
namespace {

constexpr std::string_view kProgramUsage =
    "Usage: ram-tormel-collector COMMAND [OPTIONS]\n"
    "\n"
    "Receives the RAM reports of ram-tormel agents and keeps them in a database.\n"
    "\n"
    "Commands:\n"
    "  serve   take reports on POST /api/ram/report\n"
    "  check   open the database and print its kind, schema version and row counts\n"
    "\n"
    "Run 'ram-tormel-collector COMMAND --help' for a command's options.\n";

constexpr std::string_view kServeUsage =
    "Usage: ram-tormel-collector serve [--listen ADDR:PORT] [--database PATH|postgresql://...]\n"
    "                                  [--tls-cert FILE --tls-key FILE] [--trust-proxy CIDR]...\n"
    "                                  [--keep-days N] [--max-connections N]\n"
    "\n"
    "Takes reports on POST /api/ram/report and stores each once.\n"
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
    "  --max-connections N  connections held at once, from 1 to 1000000 (default\n"
    "                       128); past it a new one is closed at once\n";

constexpr std::string_view kCheckUsage =
    "Usage: ram-tormel-collector check [--database PATH|postgresql://...]\n"
    "\n"
    "Opens the database and prints its kind, schema version and row counts;\n"
    "exits 1 with the reason when it cannot.\n"
    "\n"
    "  --database WHERE     as for serve\n";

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
  const std::string& word = words[at];
  if (word == name) {
    if (at + 1 >= words.size()) {
      status = makeError(std::string(name) + " needs a value", EINVAL);
      return true;
    }
    value = words[++at];
    return true;
  }
  if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
      word[name.size()] == '=') {
    value = word.substr(name.size() + 1);
    return true;
  }
  return false;
}

Result<int> parseKeepDays(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') {
    return makeError("--keep-days wants a whole number of days from 1 to 36500", EINVAL);
  }
  int days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return makeError("--keep-days wants a whole number of days from 1 to 36500", EINVAL);
    }
    days = days * 10 + (c - '0');
  }
  if (days > 36500) {
    return makeError("--keep-days wants a whole number of days from 1 to 36500", EINVAL);
  }
  return days;
}

Result<std::size_t> parseMaxConnections(const std::string& text) {
  const auto refused = [] {
    return makeError("--max-connections wants a whole number from 1 to 1000000", EINVAL);
  };
  if (text.empty() || text.size() > 7 || text[0] == '0') {
    return refused();
  }
  std::size_t limit = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return refused();
    }
    limit = limit * 10 + static_cast<std::size_t>(c - '0');
  }
  if (limit > kMostConnections) {
    return refused();
  }
  return limit;
}

Error unknownWord(const std::string& word) {
  return makeError("unknown word: " + word, EINVAL);
}

}  // namespace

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
  if (!environment.home.empty() && environment.home[0] == '/') {
    return environment.home + "/.local/state/ram-tormel-collector/reports.db";
  }
  return "";
}

Status parseListen(const std::string& text, std::string& address, std::uint16_t& port) {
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
  if (value > 65535) {
    return makeError("--listen: not a port: " + portText, EINVAL);
  }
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
  std::optional<std::string> maxConnections;
  for (std::size_t at = 0; at < words.size(); ++at) {
    Status status;
    std::optional<std::string> proxy;
    if (takeValue(words, at, "--listen", listen, status) ||
        takeValue(words, at, "--database", database, status) ||
        takeValue(words, at, "--tls-cert", config.tlsCertificate, status) ||
        takeValue(words, at, "--tls-key", config.tlsKey, status) ||
        takeValue(words, at, "--keep-days", keepDays, status) ||
        takeValue(words, at, "--max-connections", maxConnections, status) ||
        takeValue(words, at, "--trust-proxy", proxy, status)) {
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
  if (config.tlsCertificate.has_value() != config.tlsKey.has_value()) {
    return makeError("--tls-cert and --tls-key go together", EINVAL);
  }
  if (listen) {
    TORMEL_TRY(parseListen(*listen, config.listenAddress, config.listenPort));
  } else {
    config.listenAddress = "127.0.0.1";
    config.listenPort = config.tlsCertificate ? 8443 : 8080;
  }
  if (keepDays) {
    TORMEL_TRY_ASSIGN(config.keepDays, parseKeepDays(*keepDays));
  }
  if (maxConnections) {
    TORMEL_TRY_ASSIGN(config.maxConnections, parseMaxConnections(*maxConnections));
  }
  config.database = database ? *database : defaultDatabase(environment);
  if (config.database.empty()) {
    return makeError("no database: give --database, DATABASE_URL or STATE_DIRECTORY", EINVAL);
  }
  config.databaseInHome =
      !database && environment.databaseUrl.empty() && environment.stateDirectory.empty();
  return config;
}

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

int runCollector(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeTo(stderr, kProgramUsage);
    return kExitUsage;
  }
  const std::string& command = args[0];
  const std::vector<std::string> words(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    writeTo(stdout, kProgramUsage);
    return kExitOk;
  }
  const databaseDefaults environment{environmentValue("DATABASE_URL"),
                                     environmentValue("STATE_DIRECTORY"), environmentValue("HOME")};
  auto misused = [](const Error& error, std::string_view usage) {
    writeTo(stderr, "ram-tormel-collector: " + error.text + "\n");
    writeTo(stderr, usage);
    return kExitUsage;
  };
  if (command == "serve") {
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
  writeTo(stderr, "ram-tormel-collector: unknown command: " + command + "\n");
  writeTo(stderr, kProgramUsage);
  return kExitUsage;
}

}  // namespace tormel::collector
