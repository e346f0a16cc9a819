/*
 * Runs the helper programs that upload tests talk to and prepares the files and environment they
 * need. toolProcess finds python3 through findProgram, forks it with its standard output on a pipe
 * and takes the first printed line as its port; the destructor ends and reaps that child.
 * makeCertificates runs three openssl commands through runProcess, the last signing with what the
 * first two wrote. Both record a gtest failure instead of throwing, so a caller has to check
 * started() or the optional before going on.
 */
#include "test_servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport.h"

extern char** environ;

namespace tormel::testing {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the current directory: in "/bin::/opt" the second candidate
    // becomes "./" plus the name.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

toolProcess::toolProcess(const std::string& tool, const std::vector<std::string>& args) {
  std::string python = findProgram("python3");
  if (python.empty()) {
    ADD_FAILURE() << "python3 not found on PATH";
    return;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> words = {python, toolPath(tool)};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers refer into words, so words must be complete before this point; a later
  // insertion could move the strings.
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // While the parent held this write end, a tool that died early would never show as end of file,
  // and the loop below would wait out its full 15 seconds.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The line may come in pieces, such as "80" and then "80\n" for port 8080. The deadline is fixed
  // beforehand, so pieces do not extend it.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[64];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    ADD_FAILURE() << tool << " did not report its port";
  }
}

toolProcess::~toolProcess() {
  // Covers an early return and a failed fork. Passing -1 to kill would signal all processes this
  // user may signal.
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // waitpid gives 0 while the child still runs. After 3 seconds SIGKILL, which cannot be caught,
  // lets the blocking wait finish.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<certificates> makeCertificates(const std::string& dir,
                                             const std::vector<std::string>& names) {
  std::string openssl = findProgram("openssl");
  if (openssl.empty()) {
    ADD_FAILURE() << "openssl not found on PATH";
    return std::nullopt;
  }
  certificates out{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  std::string altNames = "DNS:localhost,IP:127.0.0.1";
  for (const auto& name : names) {
    altNames += ",DNS:" + name;
  }
  tormel::testing::writeFile(dir + "/server.ext",
                             "subjectAltName=" + altNames +
                                 "\nbasicConstraints=CA:FALSE\n"
                                 "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  // The order matters: the CA key and certificate, then the server key and request, then the
  // signing that reads them all. -nodes leaves the keys unencrypted, so no step asks for a
  // passphrase.
  std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/ca.key", "-out", out.caFile, "-days", "2", "-subj",
       "/CN=report test CA"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", out.keyFile, "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", out.caFile, "-CAkey",
       dir + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile", dir + "/server.ext", "-out",
       out.certFile},
  };
  auto env = tormel::testing::minimalEnv(dir);
  for (const auto& args : steps) {
    tormel::testing::processOptions run;
    run.args = args;
    run.env = env;
    auto result = tormel::testing::runProcess(run);
    // exitStatus stays -1 for a run killed by a signal, so a time-out counts as a failure too.
    if (result.exitStatus != 0) {
      ADD_FAILURE() << "openssl " << args[1] << " failed: " << result.err;
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> hostsFileName() {
  std::ifstream hosts("/etc/hosts");
  char own[256] = {};
  gethostname(own, sizeof own - 1);
  std::optional<std::string> first;
  std::string line;
  while (std::getline(hosts, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, name;
    if (!(fields >> address) || !address.starts_with("127.")) {
      continue;
    }
    while (fields >> name) {
      if (name == "localhost" || name.find("localhost") != std::string::npos) {
        continue;
      }
      if (name == own) {
        return name;
      }
      if (!first) {
        first = name;
      }
    }
  }
  return first;
}

std::vector<nlohmann::json> readJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      // With exceptions off, a malformed line becomes a discarded value that keeps its place in
      // the result.
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  return out;
}

scopedEnv::scopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv or unsetenv may invalidate the pointer from getenv. An
  // empty saved_ means the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name_.c_str())) {
    saved_ = old;
  }
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

scopedEnv::~scopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace tormel::testing
