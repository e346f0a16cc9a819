#pragma once

// The command line of ram-tormel-collector: its words, their options and
// defaults, and the dispatch to each command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tormel::collector {

// Exit statuses: done, failed (one line on standard error), misused (the
// usage on standard error).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr int kDefaultKeepDays = 20;
inline constexpr std::uint32_t kDefaultNetworkLimit = 120;
inline constexpr std::uint32_t kDefaultDeviceInterval = 10;
// The agent's own cap by default; a collector before a fleet is given more
// (each connection also holds a descriptor: the open-file limit must allow it).
inline constexpr std::size_t kDefaultMaxConnections = 128;
inline constexpr std::size_t kMostConnections = 1000000;

struct serveConfig {
  std::string listenAddress;  // an IPv4 or IPv6 literal, no brackets
  std::uint16_t listenPort = 0;
  std::string database;
  std::optional<std::string> tlsCertificate;
  std::optional<std::string> tlsKey;
  std::vector<std::string> trustedProxies;  // CIDR texts, checked
  int keepDays = kDefaultKeepDays;
  // Reports a minute from one client network (/24 or /56), and the seconds
  // between two stored reports of one device.
  std::uint32_t networkLimit = kDefaultNetworkLimit;
  std::uint32_t deviceIntervalSeconds = kDefaultDeviceInterval;
  std::size_t maxConnections = kDefaultMaxConnections;
  // The default under the home directory, whose folders serve makes.
  bool databaseInHome = false;
  // The read side (/, /api/summary*, /metrics) open to all, or behind the
  // token of readTokenFile (--read-token-file, else
  // $CREDENTIALS_DIRECTORY/read-token); serve refuses to start with
  // neither.
  bool publicSummary = false;
  std::optional<std::string> readTokenFile;
};

struct summaryConfig {
  std::string database;
  bool json = false;
  int days = 30;
};

struct checkConfig {
  std::string database;
};

struct pruneConfig {
  std::string database;
  int keepDays = kDefaultKeepDays;
};

// Where the database is when no --database names it: DATABASE_URL, then
// $STATE_DIRECTORY/reports.db (its first directory), then
// $HOME/.local/state/ram-tormel-collector/reports.db. Empty when none can
// be named.
struct databaseDefaults {
  std::string databaseUrl;
  std::string stateDirectory;
  std::string home;
  // Where systemd's LoadCredential= puts the read token, when it is set.
  std::string credentialsDirectory = {};
};
std::string defaultDatabase(const databaseDefaults& environment);

// The words after `serve`, `check` or `prune`; an error names what is wrong.
Result<serveConfig> parseServe(const std::vector<std::string>& words,
                               const databaseDefaults& environment);
Result<checkConfig> parseCheck(const std::vector<std::string>& words,
                               const databaseDefaults& environment);
Result<summaryConfig> parseSummary(const std::vector<std::string>& words,
                                   const databaseDefaults& environment);
Result<pruneConfig> parsePrune(const std::vector<std::string>& words,
                               const databaseDefaults& environment);

// "ADDR:PORT", IPv6 in brackets ("[::1]:8443").
Status parseListen(const std::string& text, std::string& address, std::uint16_t& port);

// The program's words after its name; the exit status.
int runCollector(const std::vector<std::string>& args);

}  // namespace tormel::collector
