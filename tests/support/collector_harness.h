#pragma once

// Shared by the collector's process tests: its commands run to their end,
// and `serve` in the background on a port of the system's choosing, ready
// once its start-up line names the port. Includers define
// TORMEL_COLLECTOR_EXECUTABLE (tests/CMakeLists.txt).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "report_load.h"
#include "testsupport.h"
#include "timing.h"

namespace tormel::testing {

inline std::string collectorExecutable() {
  return TORMEL_COLLECTOR_EXECUTABLE;
}

inline processResult collector(const std::vector<std::string>& words, const std::string& home) {
  std::vector<std::string> args = {collectorExecutable()};
  args.insert(args.end(), words.begin(), words.end());
  return runProcess({args, minimalEnv(home), std::nullopt, 20s});
}

// One `serve` in the background, on a port of the system's choosing.
class runningCollector {
 public:
  runningCollector(const tempDir& dir, std::vector<std::string> words,
                   std::map<std::string, std::string> extraEnv = {}) {
    std::vector<std::string> args = {collectorExecutable(), "serve", "--listen", "127.0.0.1:0"};
    // The read side is open unless the test names a token, as ingest's
    // tests have no token to give.
    if (std::none_of(words.begin(), words.end(), [](const std::string& word) {
          return word.starts_with("--read-token-file") || word == "--public-summary";
        })) {
      args.push_back("--public-summary");
    }
    args.insert(args.end(), words.begin(), words.end());
    auto env = minimalEnv(dir.path());
    env.insert(extraEnv.begin(), extraEnv.end());
    // A log of its own per start: a file of an earlier start would show
    // that start's port until this one has truncated it.
    static int starts = 0;
    const std::string tag = "collector" + std::to_string(++starts);
    process_ =
        std::make_unique<backgroundProcess>(args, env, dir / (tag + ".out"), dir / (tag + ".err"));
    static const std::regex serving("serving reports on 127\\.0\\.0\\.1:([0-9]+) ");
    // Opening a database (migrations, PostgreSQL's partitions) may take a
    // while on a loaded machine.
    eventually(
        [&] {
          std::smatch match;
          const std::string log = process_->err();
          if (std::regex_search(log, match, serving)) {
            port_ = static_cast<unsigned short>(std::stoi(match[1]));
          }
          return port_ != 0 || process_->waitExit(0ms).has_value();
        },
        30s);
  }

  unsigned short port() const { return port_; }
  backgroundProcess& process() { return *process_; }

  // SIGTERM, and the exit status of the orderly stop.
  std::optional<int> stop() {
    process_->signal(SIGTERM);
    return process_->waitExit(10s);
  }

 private:
  std::unique_ptr<backgroundProcess> process_;
  unsigned short port_ = 0;
};

}  // namespace tormel::testing
