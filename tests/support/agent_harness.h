#pragma once

// Shared by the agent's process tests: starts `ram-tormel run` (or a helper
// such as the report sink) in the background with a chosen environment,
// reads what it leaves behind, and ends it by its pid.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.h"
#include "localstate/local_api.h"
#include "loopback_client.h"
#include "testsupport.h"
#include "timing.h"

namespace tormel::testing {

using localstate::kTokenHeader;

// A child process with its output in files; killed and reaped on the way
// out if it is still there.
class backgroundProcess {
 public:
  static constexpr const char* kNoReader = "<pipe without reader>";

  backgroundProcess(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, std::string outFile,
                    std::string errFile)
      : outFile_(std::move(outFile)), errFile_(std::move(errFile)) {
    tormel::testing::execArrays exec(args, env);
    // kNoReader: standard error is a pipe whose reading end is already
    // closed, so every write to it fails with EPIPE.
    int broken[2] = {-1, -1};
    if (errFile_ == kNoReader && ::pipe2(broken, O_CLOEXEC) == 0) {
      ::close(broken[0]);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that whatever it starts goes with it.
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err =
          broken[1] >= 0 ? broken[1] : ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The test's own descriptors stay with the test.
      ::close_range(3, ~0u, 0);
      ::execve(exec.argv()[0], exec.argv(), exec.envp());
      _exit(127);
    }
    if (pid_ > 0) {
      ::setpgid(pid_, pid_);  // as the child does, whichever comes first
    }
    if (broken[1] >= 0) {
      ::close(broken[1]);
    }
  }
  // The whole group goes, on every way out of a test: the program, and
  // the stand-ins and helpers it started, even after it has ended itself.
  ~backgroundProcess() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGKILL);
    if (!status_) {
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  backgroundProcess(const backgroundProcess&) = delete;
  backgroundProcess& operator=(const backgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool signal(int number) const { return pid_ > 0 && !status_ && ::kill(pid_, number) == 0; }

  // The exit status, or 128 + the signal that ended it; nothing while it
  // still runs at the end of the time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    eventually(
        [&] {
          if (status_) {
            return true;
          }
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          }
          return status_.has_value();
        },
        timeout);
    return status_;
  }

  std::string out() const { return fileExists(outFile_) ? readFile(outFile_) : ""; }
  std::string err() const {
    return errFile_ != kNoReader && fileExists(errFile_) ? readFile(errFile_) : "";
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outFile_;
  std::string errFile_;
};

// The agent's log as a test compares it whole. An emulator has no
// sock_diag netlink, so there the agent says once that it reads the text
// tables instead; natively that line would be a fault the test must see.
inline std::string agentLog(const backgroundProcess& agent) {
  std::string log = agent.err();
  if (targetEmulator().empty()) {
    return log;
  }
  std::string kept;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (line.find(" socket table: ") == std::string_view::npos ||
        line.find("; reading /proc/net/tcp and tcp6 instead") == std::string_view::npos) {
      kept.append(line);
    }
    at = end;
  }
  return kept;
}

struct sessionRecord {
  std::string text;
  std::string url;
  std::string token;
  unsigned short port = 0;
  std::string startedBy;
};

// The session file, when it exists and has the agent's layout.
inline std::optional<sessionRecord> readSession(const std::string& file) {
  if (!fileExists(file)) {
    return std::nullopt;
  }
  sessionRecord record;
  record.text = readFile(file);
  static const std::regex layout(
      "\\{\n  \"url\": \"(http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{64}))\",\n"
      "  \"token\": \"([0-9a-f]{64})\",\n  \"started_by\": \"(manager|itself)\"\n\\}");
  std::smatch match;
  if (!std::regex_match(record.text, match, layout) || match[3] != match[4]) {
    return std::nullopt;
  }
  record.url = match[1];
  record.port = static_cast<unsigned short>(std::stoi(match[2]));
  record.token = match[4];
  record.startedBy = match[5];
  return record;
}

// One user's world: a temporary HOME, a fake systemctl first on PATH, a
// runtime directory that shows a user service manager (systemd/private)
// and the agent's file locations under the default XDG layout.
class agentHome {
 public:
  agentHome() {
    writeFakeSystemctl(bin);
    env = minimalEnv(home.path());
    env["PATH"] = bin + ":" + env["PATH"];
    writeFile(runtimeDir() + "/systemd/private", "");
    env["XDG_RUNTIME_DIR"] = runtimeDir();
  }

  std::string runtimeDir() const { return home / "runtime"; }

  std::string configDir() const { return home / ".config/ram-tormel"; }
  std::string settingsFile() const { return home / ".config/ram-tormel/settings.json"; }
  std::string stateDir() const { return home / ".local/state/ram-tormel"; }
  std::string sessionFile() const { return home / ".local/state/ram-tormel/session.json"; }
  std::string lockFile() const { return home / ".local/state/ram-tormel/agent.lock"; }
  std::string systemctlLog() const {
    return fileExists(bin + "/log") ? readFile(bin + "/log") : "";
  }

  void writeSettings(bool enabled, bool autostart, const std::string& endpoint) {
    ::mkdir((home / ".config").c_str(), 0700);
    ::mkdir(configDir().c_str(), 0700);
    writeFile(settingsFile(),
              "{\n  \"device_id\": \"00112233445566778899aabbccddeeff\",\n  \"endpoint\": \"" +
                  endpoint + "\",\n  \"enabled\": " + (enabled ? "true" : "false") +
                  ",\n  \"start_with_linux\": " + (autostart ? "true" : "false") + "\n}",
              0600);
  }

  // Starts `ram-tormel run`; its streams go to files named after tag.
  std::unique_ptr<backgroundProcess> start(const std::string& tag = "agent",
                                           bool brokenStderr = false) {
    return std::make_unique<backgroundProcess>(
        std::vector<std::string>{agentExecutable(), "run"}, env, home / (tag + ".out"),
        brokenStderr ? std::string(backgroundProcess::kNoReader) : home / (tag + ".err"));
  }

  // Waits for the session file of a freshly started agent and for its first
  // answer. The file is written before the agent takes over SIGTERM and
  // SIGINT, its first answer only after, so a test may signal it then.
  // Under the emulator on a busy machine a start alone can take more than
  // 5 s; the wait ends as soon as the file is there.
  std::optional<sessionRecord> waitSession(std::chrono::milliseconds timeout = 20s,
                                           const std::string& notToken = "") {
    auto deadline = steady::now() + timeout;
    std::optional<sessionRecord> found;
    eventually(
        [&] {
          found = readSession(sessionFile());
          return found && found->token != notToken;
        },
        timeout);
    if (!found || found->token == notToken) {
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    bool answers = eventually(
        [&] {
          loopbackConnection probe(found->port);
          return probe.connected() &&
                 probe.send(buildRequest("GET", "/api/state", {{kTokenHeader, found->token}})) &&
                 probe.readAnswer(left);
        },
        left);
    return answers ? found : std::nullopt;
  }

  tempDir home;
  std::string bin = home / "fakebin";
  std::map<std::string, std::string> env;
};

// An authorized API call to the agent.
inline std::optional<httpAnswer> apiCall(const sessionRecord& session, const std::string& method,
                                         const std::string& path,
                                         std::optional<std::string> body = std::nullopt) {
  headerList headers = {{kTokenHeader, session.token}};
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
  }
  return testing::exchange(session.port, buildRequest(method, path, headers, body));
}

// True when nothing listens on the port any more.
inline bool portRefuses(unsigned short port) {
  loopbackConnection probe(port);
  return !probe.connected();
}

// The test report server (tests/tools/report_sink.py) on a port of its own;
// with a certificate and its key it speaks HTTPS.
class reportSink {
 public:
  explicit reportSink(const tempDir& dir, const std::string& certFile = "",
                      const std::string& keyFile = "")
      : log_(dir / "sink.log"),
        scheme_(certFile.empty() ? "http" : "https"),
        process_(command(log_, certFile, keyFile), minimalEnv(dir.path()), dir / "sink.out",
                 dir / "sink.err") {
    eventually([&] {
      std::string out = process_.out();
      auto newline = out.find('\n');
      if (newline == std::string::npos) {
        return false;
      }
      port_ = static_cast<unsigned short>(std::stoi(out.substr(0, newline)));
      return true;
    });
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The recorded requests, one JSON line each.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    if (!fileExists(log_)) {
      return lines;
    }
    std::string text = readFile(log_);
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) {
        break;
      }
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  std::string errors() const { return process_.err(); }

 private:
  // Debian's interpreter (the set-up script installs it), so that shims on
  // a developer's PATH play no part.
  static std::string python() { return "/usr/bin/python3"; }
  static std::vector<std::string> command(const std::string& log, const std::string& certFile,
                                          const std::string& keyFile) {
    std::vector<std::string> words = {python(), toolPath("report_sink.py"), "--log", log};
    if (!certFile.empty()) {
      words.insert(words.end(), {"--cert", certFile, "--key", keyFile});
    }
    return words;
  }

  std::string log_;
  std::string scheme_;
  backgroundProcess process_;
  unsigned short port_ = 0;
};

}  // namespace tormel::testing
