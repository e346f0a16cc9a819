#include "agent/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/handler.h"
#include "agent/report.h"
#include "base/account.h"
#include "base/log_time.h"
#include "base/output.h"
#include "base/readiness.h"
#include "base/sys.h"
#include "httpserver/server.h"
#include "localstate/atomic_json.h"
#include "localstate/files.h"
#include "localstate/paths.h"
#include "localstate/random_hex.h"
#include "localstate/session.h"
#include "userservice/manager.h"

namespace tormel::agent {

namespace {

// Clean-up actions run in the reverse order of the steps that needed them,
// on every way out of run.
class undoStack {
 public:
  undoStack() = default;
  undoStack(const undoStack&) = delete;
  undoStack& operator=(const undoStack&) = delete;
  ~undoStack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      (*it)();
    }
  }
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

void ignorePipeSignal(int) {}

// A write to a connection the peer has closed must fail with EPIPE, not end
// the agent. A handler that does nothing rather than SIG_IGN: handlers fall
// back to the default in exec'd children, so systemctl sees the usual
// SIGPIPE behaviour, while an ignored disposition would be inherited.
void keepPipeSignalHarmless() {
  struct sigaction action {};
  action.sa_handler = ignorePipeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGPIPE, &action, nullptr);
}

struct loopbackListener {
  uniqueFd fd;
  unsigned short port = 0;
};

Result<loopbackListener> listenOnLoopback() {
  auto listening = [&]() -> Result<loopbackListener> {
    TORMEL_TRY_ASSIGN(uniqueFd fd, sys::socket(AF_INET, SOCK_STREAM, 0));
    (void)sys::setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    TORMEL_TRY(sys::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    TORMEL_TRY(sys::listen(fd.get(), SOMAXCONN));
    TORMEL_TRY_ASSIGN(const sys::socketAddress bound, sys::localAddress(fd.get()));
    std::memcpy(&address, &bound.storage, sizeof address);
    return loopbackListener{std::move(fd), ntohs(address.sin_port)};
  }();
  if (!listening) {
    return systemError("listen tcp", "127.0.0.1:0", listening.error().code);
  }
  return listening;
}

// What the parse step below made of the request's header. A request that
// never passed that step reads as one from no host of the agent's, which
// every check refuses.
const parsedRequest& parsedOf(const httpRequest& request) {
  static const parsedRequest unread;
  const auto* parsed = std::any_cast<parsedRequest>(&request.parsed);
  return parsed != nullptr ? *parsed : unread;
}

}  // namespace

serverOptions apiServerOptions(agent& self) {
  serverOptions options;
  options.parse = [&self](httpRequest& request) { request.parsed = self.parse(request); };
  options.bodyLimit = [&self](const httpRequest& request) {
    return self.bodyLimit(parsedOf(request));
  };
  options.immediate = [&self](const httpRequest& request) {
    return self.answerAtOnce(parsedOf(request), request);
  };
  options.errorHeaders = securityHeaders;
  options.trusted = [&self](const httpRequest& request) {
    return self.trustedRequest(parsedOf(request));
  };
#ifndef TORMEL_BENCH_WITHOUT_ACCOUNT_GATE
  options.onlyAccount = ::getuid();
#endif
  return options;
}

localServer::handlerFunction apiHandler(agent& self) {
  return [&self](const httpRequest& request) { return self.handle(parsedOf(request), request); };
}

std::string startupLine(unsigned short port, std::time_t now) {
  return fmt::format(
      "{} RAM Tormel Linux agent active; local settings at http://127.0.0.1:{}/ (no RAM reports "
      "until opted in)\n",
      logTime(now), port);
}

std::string stopLine(stopReason why) {
  constexpr std::string_view kStopping = "RAM Tormel Linux agent stopping: ";
  switch (why) {
    case stopReason::terminate:
      return fmt::format("{}received SIGTERM", kStopping);
    case stopReason::interrupt:
      return fmt::format("{}received SIGINT", kStopping);
    case stopReason::hangUp:
      return fmt::format("{}received SIGHUP", kStopping);
    case stopReason::stopAgent:
      return fmt::format("{}asked to stop (\"Stop agent\")", kStopping);
    case stopReason::uninstall:
      return fmt::format("{}uninstalled", kStopping);
  }
  return std::string(kStopping);
}

void reportLoop(agent& self, localServer& server, std::chrono::steady_clock::duration period) {
  // The ticks count from now on the steady clock: switching reporting on
  // later does not move them, nor do changes of the wall clock.
  server.startTicks(std::chrono::steady_clock::now(), period, [&self, &server](auto) {
    // The claim waits for the report state, which a settings change may
    // hold for long: a worker waits for it, not the I/O thread. It does
    // nothing while reporting is off or an attempt is under way.
    server.runOnWorker([&self] { self.startReport(trigger::tick); });
  });
  if (self.report.reportingOn()) {
    self.startReport(trigger::start);
  }
}

void endReportLoop(localServer& server) {
  server.shutdown(kShutdownDeadline);
  server.stopTicks();
}

Status agent::run() {
  // The gate tells connections apart by their socket's uid; where this
  // account's uid is also every stranger's, it would let them all in.
  TORMEL_TRY(account::checkDistinct(::getuid()));
  // Taken before any thread starts: reading it removes it from the environment.
  const readinessNotifier readiness = readinessNotifier::fromEnvironment();
  // Read by request threads without a lock, so set before any starts.
  launchedBy = userservice::startedByManager() ? startedBy::manager : startedBy::itself;
  serviceManager = userservice::userManagerPresent();
  // Closed after every step below is undone: the lock goes last, so that no
  // second agent starts while this one still removes its session file.
  uniqueFd lock;
  uniqueFd listening;
  bool serving = false;
  undoStack cleanUp;
  keepPipeSignalHarmless();

  TORMEL_TRY(localstate::makeDirectories(paths.stateDir));

  // A link in its place is not followed, so nothing is created where it
  // points; O_NONBLOCK keeps a FIFO in its place from stalling the start.
  auto opened = sys::open(paths.lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened) {
    if (sys::isSymbolicLink(opened.error().code)) {
      return makeError(
          fmt::format("lock file {} is a symbolic link, not a regular file", paths.lockFile));
    }
    return opened.takeError();
  }
  lock = std::move(opened).value();
  TORMEL_TRY_ASSIGN(const struct stat lockInfo, sys::fileStatus(lock.get(), paths.lockFile));
  if (!S_ISREG(lockInfo.st_mode)) {
    return makeError(fmt::format("lock file {} is not a regular file", paths.lockFile));
  }
  if (!sys::lock(lock.get(), LOCK_EX | LOCK_NB, paths.lockFile)) {
    return makeError(kAlreadyRunning);
  }
  // The holder's pid where the lock is, for whoever has to end it; the
  // lock alone decides who runs, so a file that cannot take it is no fault.
  if (sys::truncate(lock.get(), 0, paths.lockFile)) {
    (void)sys::writeAll(lock.get(), fmt::format("{}\n", ::getpid()), paths.lockFile);
  }

  // Beside the lock, before the first attempt; a history that cannot be
  // kept is only logged.
  history.load();

  TORMEL_TRY_ASSIGN(loopbackListener bound, listenOnLoopback());
  listening = std::move(bound.fd);

  TORMEL_TRY_ASSIGN(token, localstate::randomHex(32));
  listener = listening.get();
  port = bound.port;

  TORMEL_TRY_ASSIGN(
      server, localServer::create(listening.get(), apiHandler(*this), apiServerOptions(*this)));
  // A start that fails from here on takes the server, and with it its copy
  // of the listener, along: the port stops listening as the lock is freed.
  cleanUp.push([this, &serving] {
    if (!serving) {
      server.reset();
    }
  });

  localstate::session current{localstate::sessionURL(bound.port, token), token,
                              startedByName(launchedBy)};
  TORMEL_TRY(localstate::atomicJSON(paths.sessionFile, localstate::sessionJSON(current)));
  cleanUp.push([file = paths.sessionFile] { (void)sys::unlink(file); });

  localServer& api = *server;
  // A hang-up is a stop like the others: the agent has no terminal to lose
  // and no configuration to read again, and its session file must go.
  TORMEL_TRY(api.watchSignals({SIGTERM, SIGINT, SIGHUP}, [&api, &readiness](int signal) {
    logLine(stopLine(signal == SIGINT   ? stopReason::interrupt
                     : signal == SIGHUP ? stopReason::hangUp
                                        : stopReason::terminate));
    (void)readiness.notify("STOPPING=1");
    endReportLoop(api);
  }));
  cleanUp.push([&api] { api.stopSignals(); });

  // Ready once the session file is in place and a stop by SIGTERM ends the
  // agent in order, so a start through the manager returns when the page
  // can be opened. A manager that misses it times the start out; the agent
  // itself carries on, and its one log line stays the only output.
  (void)readiness.notify("READY=1");

  reportLoop(*this, api, kReportInterval);

  std::string line = startupLine(bound.port, std::time(nullptr));
  writeTo(stderr, line);

  serving = true;
  return api.serve();
}

}  // namespace tormel::agent
