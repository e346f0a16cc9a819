#include "cli/serve.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "base/log_time.h"
#include "base/output.h"
#include "base/readiness.h"
#include "base/sys.h"
#include "cli/ingest.h"
#include "limits/client_address.h"
#include "limits/keyed_hash.h"
#include "server/server.h"
#include "store/store.h"
#include "writer/batch_writer.h"

namespace tormel::collector {
namespace {

constexpr auto kCountsPeriod = std::chrono::minutes(1);
// How long a stop waits for the answers the writer gave on the way out to
// leave the server, at most.
constexpr auto kDrainTime = std::chrono::seconds(2);

bool isUrl(const std::string& database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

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
  if (config.databaseInHome && !isUrl(config.database)) {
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
  auto key = randomHashKey();
  if (!key) {
    fail(key.error().text);
    return kExitFailed;
  }
  batchWriter writer(**store);
  reportIngest ingest(writer, proxies, floodConfig{}, *key);

  serverOptions options;
  options.address = config.listenAddress;
  options.port = config.listenPort;
  options.connectionLimit = config.maxConnections;
  if (config.tlsCertificate && config.tlsKey) {
    options.tls = tlsFiles{*config.tlsCertificate, *config.tlsKey};
  }
  auto server = reportServer::start(options, [&ingest](requestInfo request, completion done) {
    ingest.handle(std::move(request), std::move(done));
  });
  if (!server) {
    fail(server.error().text);
    writer.stop();
    return kExitFailed;
  }
  const std::string where = config.listenAddress.find(':') == std::string::npos
                                ? config.listenAddress
                                : "[" + config.listenAddress + "]";
  logLine("serving reports on " + where + ":" + std::to_string((*server)->port()) +
          (options.tls ? " over TLS" : " over plain HTTP") + " into " +
          (isUrl(config.database) ? "PostgreSQL" : "SQLite") + ", keeping " +
          std::to_string(config.keepDays) + " days");
  // A service of Type=notify is started once the port takes reports.
  (void)readiness.notify("READY=1");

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
  server->reset();
  logLine("stopped; reports since the last line: " + lineSince(ingest.counts(), last));
  return kExitOk;
}

}  // namespace tormel::collector
