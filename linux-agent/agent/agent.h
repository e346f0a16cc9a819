#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/history.h"
#include "agent/report_state.h"
#include "agent/tickets.h"
#include "base/result.h"
#include "httpserver/http_types.h"
#include "localstate/paths.h"
#include "localstate/settings.h"
#include "localstate/trust_file.h"
#include "meminfo/meminfo.h"
#include "userservice/systemctl.h"

namespace tormel::httpserver {
class localServer;  // httpserver/server.h
}
namespace tormel::agent {

using httpserver::httpRequest;
using httpserver::httpResponse;
using httpserver::localServer;

struct parsedRequest;  // agent/handler.h

// Whether a unit command's outcome and output are kept for the answer, or
// dropped.
enum class commandOutput { captured, discarded };

// The agent's `systemctl --user` commands as they really run. Turning
// autostart on where no user service manager runs could only fail with a
// bus error that tells the user nothing, so that one fails with such an
// error before systemctl starts. A dropped command's outcome is success.
Status runUnitCommand(userservice::unitCommand command, commandOutput output);

// How often a report is due while reporting is on.
inline constexpr std::chrono::minutes kReportInterval{5};

// Why the agent ends, as its log's last line names it.
enum class stopReason { terminate, interrupt, hangUp, stopAgent, uninstall };
// "RAM Tormel Linux agent stopping: " and the reason, without the time.
std::string stopLine(stopReason why);

// What started an attempt, as the history names it.
enum class trigger { start, tick, send, settings };

// Who started the agent: the user service manager as its unit, or the
// program itself (by hand, or where no manager runs). The page tells how to
// start a stopped agent again from it.
enum class startedBy { itself, manager };

// The status record served by GET /api/state, members in wire order.
struct snapshot {
  bool Enabled = false;
  bool StartWithLinux = false;
  std::string Endpoint;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::string LastAttempt;
  std::string LastSuccess;
  std::string LastError;
  bool Reporting = false;
  std::int64_t IntervalMinutes = kReportInterval.count();
  startedBy StartedBy = startedBy::itself;
  bool ServiceManager = false;
};

// The running service's record. The settings and the report state keep a
// lock of their own in `report`; paths, token, server and listener are set
// before other threads start.
class agent {
 public:
  agent(localstate::settings loaded, localstate::paths where);
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // What an attempt takes from the record when it is claimed.
  struct attemptClaim {
    std::string deviceID;
    std::string endpoint;
    std::shared_ptr<cancellation> cancel;
    trigger why = trigger::tick;
    wallClock::time_point startedAt;
    std::chrono::steady_clock::time_point startedSteady;
    std::uint64_t historyPlace = 0;
  };

  // One report attempt, or nothing when one is running or reporting is off.
  void reportOnce(trigger why = trigger::tick);
  // The first half of reportOnce: marks an attempt as running, or gives
  // nothing when one is running or reporting is off.
  std::optional<attemptClaim> claimAttempt(trigger why = trigger::tick);
  // The second half: the upload and its outcome.
  void runAttempt(const attemptClaim& claim);
  // The claimed attempt's line in the history, once it has ended.
  void recordAttempt(const attemptClaim& claim, const std::string& body, int status,
                     const std::string& outcome, std::chrono::steady_clock::time_point ended);
  snapshot state();
  // The snapshot when the report state's lock is free at this instant, else
  // nothing.
  std::optional<snapshot> tryState();

  // What the request's header says for this agent, read once at header
  // time (the server's parse step keeps it in request.parsed).
  parsedRequest parse(const httpRequest& request) const;

  // The answer to one request of the local API, from its parsed header and
  // the rest of what came: the body, and whether it was cut.
  httpResponse handle(const parsedRequest& parsed, const httpRequest& request);
  // The answer to a request that needs no blocking work (no report state
  // held by someone else, no systemctl, no file written); none for the others,
  // which are left to handle.
  std::optional<httpResponse> answerAtOnce(const parsedRequest& parsed, const httpRequest& request);
  // Whether a request makes its connection one that the server keeps at
  // its connection cap: the agent's own host and the token.
  bool trustedRequest(const parsedRequest& parsed) const;
  // How much of the request's body its route keeps: nothing without the
  // token.
  std::size_t bodyLimit(const parsedRequest& parsed) const;

  // The long-running service; returns after an orderly shutdown.
  Status run();

  // The settings and the report state; only its own members lock it.
  reportState report;
  const localstate::paths paths;
  // trust.pem, read again by an attempt or a preview only when it changed.
  localstate::trustWatch trust;
  std::string token;
  std::shared_ptr<localServer> server;
  int listener = -1;
  // The port of the listener, which requests must name in their Host.
  unsigned short port = 0;
  // Learned once at start, before other threads start: who started this
  // agent, and whether a user service manager is reachable, without which
  // autostart cannot be switched on.
  startedBy launchedBy = startedBy::itself;
  bool serviceManager = false;

  // Every attempt that was claimed, with what it sent and how it ended.
  attemptHistory history;

  // Set once the stop or the uninstall task has started: later requests get
  // the same answer without another task.
  std::atomic<bool> stopping{false};
  std::atomic<bool> uninstalling{false};

  // Seams for tests: where memory figures come from, and how a report
  // attempt is started on a thread of its own.
  std::function<Result<meminfo::memory>()> readMemory;
  std::function<void(trigger)> startReport;
  // The service manager's commands, through which the settings change and
  // the uninstall switch autostart, a seam for tests too.
  std::function<Status(userservice::unitCommand, commandOutput)> unitCommand = runUnitCommand;
  // The clock of the tickets' lifetime, a seam for tests too.
  std::function<ticketBook::clock::time_point()> ticketClock = ticketBook::clock::now;

  // One-time tickets that open the page in place of the token, which must
  // stay out of the argument lists of the opener and the browser. They
  // keep a lock of their own, held for no more than a lookup, so that a
  // visit with one never waits for the report state.
  ticketBook tickets{[this] { return ticketClock(); }};

 private:
  enum class mayBlock { no, yes };
  // The answer; none only when it would have to wait and may not.
  std::optional<httpResponse> respond(const parsedRequest& parsed, const httpRequest& request,
                                      mayBlock blocking);
  // A claimed attempt on a thread of its own; a thread that cannot be made
  // is the attempt's error.
  void startAttempt(trigger why);
  // Logs the turns of the attempts' outcomes, from success to failure and
  // back, never each attempt. Called while the attempt is still claimed, so
  // outcomes come here one at a time and in order.
  void logOutcomeTurn(const Status& outcome, const cancellation& cancel);
  std::atomic<bool> reportsFailing_{false};
};

}  // namespace tormel::agent
