#include "cli/serve.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log_time.h"
#include "base/output.h"
#include "base/readiness.h"
#include "base/sys.h"
#include "cli/ingest.h"
#include "limits/client_address.h"
#include "limits/keyed_hash.h"
#include "read/read_side.h"
#include "read/read_token.h"
#include "retention/maintenance.h"
#include "server/server.h"
#include "store/store.h"
#include "writer/batch_writer.h"

namespace tormel::collector {
namespace {

constexpr auto kCountsPeriod = std::chrono::minutes(1);
// How long a stop waits for the answers the writer gave on the way out to
// leave the server, at most.
constexpr auto kDrainTime = std::chrono::seconds(2);

// The folders of the default database under the home directory, private:
// the reports are the fleet's.
Status makeParents(const std::string& file) {
  for (std::size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    const std::string folder = file.substr(0, at);
    if (auto made = sys::makeDirectory(folder, 0700); !made && made.error().code != EEXIST) {
      return made;
    }
  }
  return {};
}

// The answers already given, then the server's own counters, steady for a
// moment: the connections have their answers.
void drain(const reportServer& server) {
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  std::uint64_t seen = server.counters().requests;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = server.counters().requests;
    if (now == seen) {
      return;
    }
    seen = now;
  }
}

// The minute's TLS handshakes beside the reports: whether agents resume
// their sessions shows in the resumed share.
std::string handshakesText(const serverCounters& now, const serverCounters& before) {
  return "; TLS handshakes " + std::to_string(now.handshakes - before.handshakes) + ", resumed " +
         std::to_string(now.resumedHandshakes - before.resumedHandshakes) + ", failed " +
         std::to_string(now.failedHandshakes - before.failedHandshakes);
}

void fail(const std::string& text) {
  writeTo(stderr, "ram-tormel-collector: " + text + "\n");
}

}  // namespace

int runServe(const serveConfig& config) {
  // Before any thread starts: it takes NOTIFY_SOCKET out of the environment.
  const readinessNotifier readiness = readinessNotifier::fromEnvironment();
  // Every thread started from here on inherits the mask, so the signals
  // wait for sigtimedwait below and run no handler on an I/O thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  trustedProxies proxies;
  for (const auto& range : config.trustedProxies) {
    if (auto added = proxies.add(range); !added) {
      fail("--trust-proxy: " + added.error().text);
      return kExitFailed;
    }
  }
  floodConfig limits;
  limits.perNetwork = {config.networkLimit, std::chrono::minutes(1)};
  limits.perDevice = {1, std::chrono::seconds(config.deviceIntervalSeconds)};
  if (auto valid = validateFloodConfig(limits); !valid) {
    fail(valid.error().text);
    return kExitFailed;
  }
  if (config.databaseInHome && !isDatabaseUrl(config.database)) {
    if (auto made = makeParents(config.database); !made) {
      fail(made.error().text);
      return kExitFailed;
    }
  }
  auto store = openStore(config.database);
  if (!store) {
    fail("database: " + store.error().text);
    return kExitFailed;
  }
  // The read side's token, before anything listens: a collector whose read
  // side would be open by mistake does not start.
  readToken token;
  if (!config.publicSummary) {
    if (!config.readTokenFile) {
      fail(
          "the read side needs its token: give --read-token-file FILE (or run with "
          "LoadCredential=read-token:...), or --public-summary to serve /, /api/summary and "
          "/metrics to anyone");
      return kExitFailed;
    }
    auto read = readTokenFile(*config.readTokenFile);
    if (!read) {
      fail(read.error().text);
      return kExitFailed;
    }
    token.set(*read);
  }
  // The read side's own store: its queries never wait behind the writer's
  // connection, nor the writer behind them.
  auto readStore = openStore(config.database);
  if (!readStore) {
    fail("database: " + readStore.error().text);
    return kExitFailed;
  }
  auto key = randomHashKey();
  if (!key) {
    fail(key.error().text);
    return kExitFailed;
  }
  batchWriter writer(**store);
  reportIngest ingest(writer, proxies, limits, *key);

  serverOptions options;
  options.address = config.listenAddress;
  options.port = config.listenPort;
  options.connectionLimit = config.maxConnections;
  if (config.tlsCertificate && config.tlsKey) {
    options.tls = tlsFiles{*config.tlsCertificate, *config.tlsKey};
  }
  // Set once the server runs and cleared before it goes, under its lock:
  // /metrics reads the server's counters from the read side's thread.
  std::mutex runningMu;
  const reportServer* running = nullptr;
  readSideOptions readOptions;
  readOptions.publicSummary = config.publicSummary;
  readOptions.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  readOptions.counters = [&ingest, &writer, &runningMu, &running] {
    metricsInput input;
    const ingestCounts counts = ingest.counts();
    input.reports = {counts.accepted,  counts.duplicate,   counts.invalid,
                     counts.throttled, counts.unavailable, counts.rejected};
    input.writer = writer.counters();
    input.databaseUp = input.writer.databaseUp;
    std::lock_guard lock(runningMu);
    if (running != nullptr) {
      input.server = running->counters();
    }
    return input;
  };
  readSide reader(std::move(*readStore), token, std::move(readOptions));
  auto server =
      reportServer::start(options, [&ingest, &reader](requestInfo request, completion done) {
        if (request.method == "POST") {
          ingest.handle(std::move(request), std::move(done));
        } else {
          reader.handle(std::move(request), std::move(done));
        }
      });
  if (!server) {
    fail(server.error().text);
    writer.stop();
    return kExitFailed;
  }
  {
    std::lock_guard lock(runningMu);
    running = server->get();
  }
  const std::string where = config.listenAddress.find(':') == std::string::npos
                                ? config.listenAddress
                                : "[" + config.listenAddress + "]";
  logLine("serving reports on " + where + ":" + std::to_string((*server)->port()) +
          (options.tls ? " over TLS" : " over plain HTTP") + " into " +
          (isDatabaseUrl(config.database) ? "PostgreSQL" : "SQLite") + ", keeping " +
          std::to_string(config.keepDays) + " days; the summary " +
          (config.publicSummary ? "open to all" : "behind the read token"));
  // A service of Type=notify is started once the port takes reports.
  (void)readiness.notify("READY=1");
  // Rollups and retention on a thread and a connection of their own.
  maintenanceOptions retentionOptions;
  retentionOptions.keepDays = config.keepDays;
  maintenance retention([&config] { return openStore(config.database); }, retentionOptions);
  retention.start();

  ingestCounts logged;
  serverCounters loggedServer;
  auto lineSince = [&](const ingestCounts& now, const serverCounters& served) {
    return countsText(countsSince(now, logged)) +
           (options.tls ? handshakesText(served, loggedServer) : std::string());
  };
  auto nextLog = std::chrono::steady_clock::now() + kCountsPeriod;
  for (;;) {
    const auto left = nextLog - std::chrono::steady_clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    timespec timeout{static_cast<std::time_t>(wait.count() / 1000000000),
                     static_cast<long>(wait.count() % 1000000000)};
    const int number = ::sigtimedwait(&signals, nullptr, &timeout);
    if (number == SIGTERM || number == SIGINT) {
      break;
    }
    if (number == SIGHUP) {
      if (config.readTokenFile) {
        if (auto read = readTokenFile(*config.readTokenFile); !read) {
          logLine("read token not read again, the one in force stays: " + read.error().text);
        } else {
          token.set(*read);
          logLine("read token read again");
        }
      }
      if (!options.tls) {
        logLine("SIGHUP: no certificate to read again without TLS");
      } else if (auto reloaded = (*server)->reloadCertificates(); !reloaded) {
        logLine("certificate not read again, the one in force stays: " + reloaded.error().text);
      } else {
        logLine("certificate and key read again");
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= nextLog) {
      const ingestCounts now = ingest.counts();
      const serverCounters served = (*server)->counters();
      logLine("reports in the last minute: " + lineSince(now, served));
      logged = now;
      loggedServer = served;
      nextLog += kCountsPeriod;
    }
  }
  (void)readiness.notify("STOPPING=1");
  // The waiting reports get their answers before the connections go.
  writer.stop();
  drain(**server);
  const serverCounters last = (*server)->counters();
  {
    std::lock_guard lock(runningMu);
    running = nullptr;
  }
  server->reset();
  // After the answers: a pass under way finishes first.
  retention.stop();
  logLine("stopped; reports since the last line: " + lineSince(ingest.counts(), last));
  return kExitOk;
}

}  // namespace tormel::collector
