#pragma once

// Test-only helpers for the upload tests: the local report sink and proxy
// (tests/tools/*.py) run as child processes, a throw-away certificate
// authority made with the openssl command, and scoped environment changes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tormel::testing {

// The absolute path of a program found on PATH, or "" when there is none.
std::string findProgram(const std::string& name);

// A Python tool started in the background; its first output line is the
// port it listens on. Ended by its pid when the object goes away.
class toolProcess {
 public:
  // Starts python3 <tool> <args...>; fails the current test when the port
  // does not appear within a few seconds.
  toolProcess(const std::string& tool, const std::vector<std::string>& args);
  ~toolProcess();
  toolProcess(const toolProcess&) = delete;
  toolProcess& operator=(const toolProcess&) = delete;

  int port() const { return port_; }
  bool started() const { return port_ > 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A CA and a server certificate signed by it, for 127.0.0.1, localhost and
// the given extra names.
struct certificates {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
std::optional<certificates> makeCertificates(const std::string& dir,
                                             const std::vector<std::string>& names);

// A name that /etc/hosts maps to a 127.x address other than localhost (the
// machine's own name where listed), so a non-loopback host name can be used
// without any lookup leaving the machine.
std::optional<std::string> hostsFileName();

// One JSON value per line; a missing file reads as none.
std::vector<nlohmann::json> readJsonLines(const std::string& path);

// Sets (or with nullopt removes) an environment variable until destroyed.
class scopedEnv {
 public:
  scopedEnv(std::string name, std::optional<std::string> value);
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tormel::testing
