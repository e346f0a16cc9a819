// The release archive against a real `systemd --user` of a throwaway
// account: unpacked and installed with its install.sh, then started,
// switched, stopped, upgraded and uninstalled through the manager, with the
// program's own commands and its local API. No fake systemctl anywhere: the
// manager's own answers, timing and unit handling are what is tested.

#include "systemd_e2e_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "test_servers.h"
#include "testsupport.h"

#ifndef TORMEL_RELEASE_ARCHIVE
#define TORMEL_RELEASE_ARCHIVE ""
#endif

namespace tormel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kArchive = TORMEL_RELEASE_ARCHIVE;
const std::string kArchiveTop =
    std::string("ram-tormel-") + TORMEL_EXPECTED_VERSION + "-linux-" + TORMEL_ARCHIVE_ARCH;
const std::string kUnit = "ram-tormel.service";
const std::string kDeviceID = "00112233445566778899aabbccddeeff";
const std::string kHeadless =
    "On a headless Linux machine, use SSH port forwarding or run the CLI locally. Never expose "
    "the settings port publicly.\n";
const std::string kUninstalled =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";
// What the observer drop-in records for a clean end of the main process.
const std::string kCleanExit = "success exited 0";

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos
             ? ""
             : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string linkTarget(const std::string& path) {
  char target[4096];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return st;
}

std::string describe(const processResult& run) {
  return "exit " + std::to_string(run.exitStatus) + (run.timedOut ? " (timed out)" : "") +
         "\nstdout: " + run.out + "\nstderr: " + run.err;
}

class SystemdE2E : public ::testing::Test {
 protected:
  // The locations the program names for this HOME (default XDG layout).
  std::string configDir() const { return home + "/.config/ram-tormel"; }
  std::string configFile() const { return configDir() + "/settings.json"; }
  std::string stateDir() const { return home + "/.local/state/ram-tormel"; }
  std::string sessionFile() const { return stateDir() + "/session.json"; }
  std::string lockFile() const { return stateDir() + "/agent.lock"; }
  std::string exeFile() const { return home + "/.local/bin/ram-tormel"; }
  std::string unitFile() const { return home + "/.config/systemd/user/ram-tormel.service"; }
  std::string desktopFile() const { return home + "/.local/share/applications/ram-tormel.desktop"; }
  std::string iconFile() const {
    return home + "/.local/share/icons/hicolor/scalable/apps/ram-tormel.svg";
  }
  std::string wantsLink() const {
    return home + "/.config/systemd/user/default.target.wants/ram-tormel.service";
  }

  void SetUp() override {
    ASSERT_TRUE(fileExists(kArchive))
        << "the release archive is missing (build the release_archive target): " << kArchive;
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);
    // Records how each run of the main process ended, as the manager saw
    // it: a stopped unit that nothing refers to is unloaded at once, and
    // `show` then knows nothing of its last run. A runtime drop-in, outside
    // HOME and so outside what install.sh and uninstall touch.
    writeFile(runtimeDir + "/systemd/user/ram-tormel.service.d/observe.conf",
              "[Service]\n"
              "ExecStopPost=/bin/sh -c 'echo \"$${SERVICE_RESULT} $${EXIT_CODE} $${EXIT_STATUS}\" "
              ">> " +
                  stopsFile + "'\n");
    manager = std::make_unique<userManager>(home, runtimeDir, root.path());
    auto started = manager->start(std::chrono::seconds(20));
    if (started.result == managerStart::unavailable) {
      GTEST_SKIP() << "no systemd user manager can run here: " << started.why;
    }
    ASSERT_EQ(started.result, managerStart::ready) << started.why;
  }

  void TearDown() override {
    if (manager) {
      EXPECT_THAT(manager->stop(), IsEmpty());
    }
    EXPECT_THAT(processesRunningFrom(root.path()), IsEmpty());
  }

  processResult runWithManagerEnv(std::vector<std::string> args) {
    processOptions options;
    options.args = std::move(args);
    options.env = manager->env();
    options.timeout = std::chrono::seconds(30);
    return runProcess(options);
  }

  // Unpacks the archive into a directory of its own; gives the archive's
  // top directory.
  std::string unpack(const std::string& name) {
    std::string into = root / name;
    ::mkdir(into.c_str(), 0755);
    auto run = runWithManagerEnv({"/bin/tar", "-xzf", kArchive, "-C", into});
    EXPECT_EQ(run.exitStatus, 0) << describe(run);
    return into + "/" + kArchiveTop;
  }

  processResult install(const std::string& unpacked) {
    return runWithManagerEnv({unpacked + "/install.sh"});
  }

  // The installed program, as the user runs it.
  processResult tormel(const std::vector<std::string>& args) {
    std::vector<std::string> full = {exeFile()};
    full.insert(full.end(), args.begin(), args.end());
    return runWithManagerEnv(full);
  }

  std::string unitProperty(const std::string& name) { return manager->property(kUnit, name); }
  pid_t mainPid() { return static_cast<pid_t>(std::stol("0" + unitProperty("MainPID"))); }

  std::vector<std::string> observedStops() {
    std::vector<std::string> lines;
    if (fileExists(stopsFile)) {
      std::istringstream in(readFile(stopsFile));
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  void writeSettings(const std::string& endpoint) {
    ::mkdir((home + "/.config").c_str(), 0700);
    ::mkdir(configDir().c_str(), 0700);
    writeFile(configFile(),
              "{\n  \"device_id\": \"" + kDeviceID + "\",\n  \"endpoint\": \"" + endpoint +
                  "\",\n  \"enabled\": false,\n  \"start_with_linux\": false\n}",
              0600);
  }

  // Installs from a first unpacked copy and starts the service; gives the
  // session the agent left.
  std::optional<sessionRecord> installAndStart() {
    auto installed = install(unpack("first"));
    EXPECT_EQ(installed.exitStatus, 0) << describe(installed);
    auto started = manager->systemctl({"start", kUnit});
    EXPECT_EQ(started.exitStatus, 0) << describe(started);
    return readSession(sessionFile());
  }

  tempDir root;
  std::string home = root / "home";
  std::string runtimeDir = root / "runtime";
  std::string stopsFile = root / "stops";
  std::unique_ptr<userManager> manager;
};

TEST_F(SystemdE2E, InstallStartContributeAutostartStopAndUninstall) {
  auto installed = install(unpack("first"));
  ASSERT_EQ(installed.exitStatus, 0) << describe(installed);
  // The manager finds the installed unit; nothing was started and no
  // settings were made.
  EXPECT_EQ(unitProperty("LoadState"), "loaded");
  EXPECT_EQ(unitProperty("FragmentPath"), unitFile());
  EXPECT_EQ(unitProperty("ActiveState"), "inactive");
  EXPECT_FALSE(fileExists(configFile()));
  EXPECT_FALSE(fileExists(sessionFile()));

  reportSink sink(root);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  writeSettings(sink.url("/status/200"));

  // Readiness: start returns only once the agent has written its session
  // file, so it is read once, right away, without waiting for it.
  auto started = manager->systemctl({"start", kUnit});
  ASSERT_EQ(started.exitStatus, 0) << describe(started);
  auto session = readSession(sessionFile());
  ASSERT_TRUE(session) << "no valid session file when start returned";
  EXPECT_EQ(unitProperty("ActiveState"), "active");
  pid_t agentPid = mainPid();
  EXPECT_EQ(linkTarget("/proc/" + std::to_string(agentPid) + "/exe"), exeFile());

  auto opened = tormel({"open"});
  EXPECT_EQ(opened.exitStatus, 0) << describe(opened);
  EXPECT_EQ(opened.out, "Settings: " + session->url + "\n" + kHeadless);

  auto contributed = tormel({"contribute", "on"});
  EXPECT_EQ(contributed.exitStatus, 0) << describe(contributed);
  EXPECT_EQ(contributed.out, "RAM reporting enabled: true (saved to the running agent)\n");
  // The upload leaves the sandboxed service and reaches the local sink.
  ASSERT_TRUE(eventually([&] { return !sink.records().empty(); }, std::chrono::seconds(15)))
      << sink.errors();
  {
    auto record = nlohmann::json::parse(sink.records()[0]);
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["path"], "/status/200");
    auto report = nlohmann::json::parse(record["body"].get<std::string>());
    EXPECT_EQ(report["device_id"], kDeviceID);
    EXPECT_GT(report["total_bytes"].get<unsigned long long>(), 0u);
  }

  // "Start with Linux" through the API: the agent runs the real enable and
  // disable, which make and remove the default.target.wants link.
  auto autostart = [&](const sessionRecord& agent, bool on) {
    nlohmann::json update = {
        {"enabled", true}, {"start_with_linux", on}, {"endpoint", sink.url("/status/200")}};
    return apiCall(agent, "POST", "/api/settings", update.dump());
  };
  auto switchedOn = autostart(*session, true);
  ASSERT_TRUE(switchedOn);
  EXPECT_EQ(switchedOn->status, 200) << switchedOn->body;
  EXPECT_EQ(switchedOn->body, "{\"status\":\"saved\"}\n");
  EXPECT_EQ(linkTarget(wantsLink()), unitFile());
  EXPECT_EQ(trim(manager->systemctl({"is-enabled", kUnit}).out), "enabled");
  auto switchedOff = autostart(*session, false);
  ASSERT_TRUE(switchedOff);
  EXPECT_EQ(switchedOff->status, 200) << switchedOff->body;
  EXPECT_FALSE(fileExists(wantsLink()));
  EXPECT_EQ(trim(manager->systemctl({"is-enabled", kUnit}).out), "disabled");

  // Stop: SIGTERM from the manager, a clean exit with status 0, the session
  // file gone by the time stop returns; the lock file stays.
  auto stopped = manager->systemctl({"stop", kUnit});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  EXPECT_FALSE(fileExists(sessionFile()));
  EXPECT_TRUE(fileExists(lockFile()));
  EXPECT_THAT(observedStops(), ElementsAre(kCleanExit));
  EXPECT_EQ(unitProperty("ActiveState"), "inactive");
  EXPECT_THAT(processesRunningFrom(home), IsEmpty());

  // No agent and no session file: contribute saves the settings itself and
  // has the manager start the service, which is up when the command ends.
  auto revived = tormel({"contribute", "on"});
  EXPECT_EQ(revived.exitStatus, 0) << describe(revived);
  EXPECT_EQ(revived.out, "RAM reporting enabled: true\n");
  EXPECT_EQ(trim(manager->systemctl({"is-active", kUnit}).out), "active");
  auto restarted = readSession(sessionFile());
  ASSERT_TRUE(restarted) << "no valid session file when contribute returned";
  EXPECT_NE(restarted->token, session->token);
  EXPECT_NE(mainPid(), agentPid);
  // Reporting is on at start, so the new agent reports at once.
  EXPECT_TRUE(eventually([&] { return sink.records().size() >= 2; }, std::chrono::seconds(15)));

  // Autostart on again, so that uninstall has something to disable.
  auto onAgain = autostart(*restarted, true);
  ASSERT_TRUE(onAgain);
  EXPECT_EQ(onAgain->status, 200) << onAgain->body;
  EXPECT_EQ(linkTarget(wantsLink()), unitFile());

  auto uninstalled = tormel({"uninstall"});
  EXPECT_EQ(uninstalled.exitStatus, 0) << describe(uninstalled);
  EXPECT_EQ(uninstalled.out, kUninstalled);
  EXPECT_THAT(observedStops(), ElementsAre(kCleanExit, kCleanExit));
  EXPECT_THAT(processesRunningFrom(home), IsEmpty());
  for (const auto& path : {configDir(), configFile(), stateDir(), sessionFile(), lockFile(),
                           exeFile(), unitFile(), desktopFile(), iconFile(), wantsLink()}) {
    EXPECT_FALSE(fileExists(path)) << path;
  }
  // The manager has been reloaded and no longer knows the unit.
  EXPECT_EQ(unitProperty("LoadState"), "not-found");
  auto shown = manager->systemctl({"cat", kUnit});
  EXPECT_NE(shown.exitStatus, 0) << describe(shown);
}

// Whichever way the agent was started, under a real manager uninstall
// leaves no process and no listener, and nothing reaches the sink once it
// has returned: the manager's stop ends only its own unit, so uninstall
// ends an agent started by hand itself.
TEST_F(SystemdE2E, UninstallEndsTheAgentWhoeverStartedIt) {
  for (bool byHand : {true, false}) {
    SCOPED_TRACE(byHand ? "started by hand" : "started by the manager");
    // A folder of its own each time: the sink's log is a file there.
    tempDir sinkDir;
    reportSink sink(sinkDir);
    auto installed = install(unpack(byHand ? "hand" : "unit"));
    ASSERT_EQ(installed.exitStatus, 0) << describe(installed);
    writeSettings(sink.url("/status/200"));
    writeFile(configFile(),
              "{\n  \"device_id\": \"" + kDeviceID + "\",\n  \"endpoint\": \"" +
                  sink.url("/status/200") +
                  "\",\n  \"enabled\": true,\n  \"start_with_linux\": false\n}",
              0600);

    std::unique_ptr<backgroundProcess> handStarted;
    if (byHand) {
      handStarted =
          std::make_unique<backgroundProcess>(std::vector<std::string>{exeFile(), "run"},
                                              manager->env(), root / "hand.out", root / "hand.err");
    } else {
      auto started = manager->systemctl({"start", kUnit});
      ASSERT_EQ(started.exitStatus, 0) << describe(started);
    }
    std::optional<sessionRecord> session;
    ASSERT_TRUE(eventually([&] { return (session = readSession(sessionFile())).has_value(); },
                           std::chrono::seconds(10)));
    EXPECT_EQ(session->startedBy, byHand ? "itself" : "manager");
    ASSERT_TRUE(eventually([&] { return sink.records().size() == 1; }, std::chrono::seconds(10)));

    auto uninstalled = tormel({"uninstall"});
    EXPECT_EQ(uninstalled.exitStatus, 0) << describe(uninstalled);
    EXPECT_EQ(uninstalled.out, kUninstalled);
    const std::size_t received = sink.records().size();
    EXPECT_THAT(processesRunningFrom(home), IsEmpty());
    EXPECT_TRUE(portRefuses(session->port));
    if (handStarted) {
      // Its lock was free before uninstall returned; its exit may trail it.
      EXPECT_EQ(handStarted->waitExit(std::chrono::seconds(5)), 0);
      EXPECT_THAT(handStarted->err(), HasSubstr("RAM Tormel Linux agent stopping: uninstalled\n"));
    }
    for (const auto& path : {configFile(), sessionFile(), lockFile(), exeFile()}) {
      EXPECT_FALSE(fileExists(path)) << path;
    }
    EXPECT_NE(trim(manager->systemctl({"is-active", kUnit}).out), "active");
    EXPECT_EQ(sink.records().size(), received);
  }
}

// A report server with a private CA, reached from the service: no
// variable of a shell reaches it, so trust.pem is what makes the server's
// certificate good, read inside the unit's sandbox.
TEST_F(SystemdE2E, TheServiceTrustsAPrivateCAFromTrustPem) {
  auto certs = makeCertificates(root.path(), {});
  ASSERT_TRUE(certs);
  reportSink sink(root, certs->certFile, certs->keyFile);
  ASSERT_NE(sink.port(), 0) << sink.errors();
  writeSettings(sink.url("/status/200"));
  auto session = installAndStart();
  ASSERT_TRUE(session);

  auto sendAndWait = [&] { return tormel({"send", "--wait"}); };
  auto contributed = tormel({"contribute", "on"});
  ASSERT_EQ(contributed.exitStatus, 0) << describe(contributed);
  // Without the file the machine's roots do not know the sink's CA.
  auto refused = sendAndWait();
  EXPECT_EQ(refused.exitStatus, 1) << describe(refused);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("certificate"));
  EXPECT_THAT(sink.records(), IsEmpty());

  const std::string trust = configDir() + "/trust.pem";
  writeFile(trust, readFile(certs->caFile), 0600);
  auto sent = sendAndWait();
  EXPECT_EQ(sent.exitStatus, 0) << describe(sent);
  EXPECT_EQ(sent.out, "Report sent.\n");
  EXPECT_EQ(sink.records().size(), 1u) << sink.errors();
  auto status = tormel({"status"});
  EXPECT_THAT(status.out, ::testing::HasSubstr("\nAlso trusting: " + trust +
                                               " (1 certificate)\nAgent: running"));
}

TEST_F(SystemdE2E, InstallOverARunningAgentRestartsItFromTheNewFile) {
  auto before = installAndStart();
  ASSERT_TRUE(before);
  pid_t oldPid = mainPid();
  auto oldFile = statOf(exeFile());
  auto oldRunning = statOf("/proc/" + std::to_string(oldPid) + "/exe");
  ASSERT_TRUE(oldFile && oldRunning);
  ASSERT_EQ(oldRunning->st_ino, oldFile->st_ino);

  // A second unpacked copy of the same archive: the same bytes, installed
  // as a new file (a new inode) through install.sh's rename.
  auto upgraded = install(unpack("second"));
  ASSERT_EQ(upgraded.exitStatus, 0) << describe(upgraded);

  EXPECT_EQ(trim(manager->systemctl({"is-active", kUnit}).out), "active");
  // The manager was reloaded: it serves the unit file as it is now.
  EXPECT_EQ(unitProperty("NeedDaemonReload"), "no");
  pid_t newPid = mainPid();
  EXPECT_NE(newPid, oldPid);
  EXPECT_THAT(observedStops(), ElementsAre(kCleanExit));
  auto newFile = statOf(exeFile());
  auto newRunning = statOf("/proc/" + std::to_string(newPid) + "/exe");
  ASSERT_TRUE(newFile && newRunning);
  EXPECT_NE(newFile->st_ino, oldFile->st_ino);
  EXPECT_EQ(newRunning->st_ino, newFile->st_ino);
  EXPECT_EQ(newRunning->st_dev, newFile->st_dev);
  EXPECT_EQ(linkTarget("/proc/" + std::to_string(newPid) + "/exe"), exeFile());
  // The restart waited for the new agent's readiness too.
  auto after = readSession(sessionFile());
  ASSERT_TRUE(after) << "no valid session file when install.sh returned";
  EXPECT_NE(after->token, before->token);
  // The agent still runs when the test ends: TearDown checks that it ends
  // with the manager.
}

TEST_F(SystemdE2E, RestartsAfterACrashButStaysStoppedAfterACleanExit) {
  auto first = installAndStart();
  ASSERT_TRUE(first);
  pid_t crashed = mainPid();
  ASSERT_GT(crashed, 0);
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        pid_t now = mainPid();
        return now > 0 && now != crashed && unitProperty("ActiveState") == "active";
      },
      std::chrono::seconds(15)))
      << "not restarted after SIGKILL; state " << unitProperty("ActiveState");
  EXPECT_THAT(observedStops(), ElementsAre("signal killed KILL"));
  auto second = readSession(sessionFile());
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, first->token);

  // "Stop agent" on the page ends the process with status 0, which the
  // manager must not undo with a restart.
  auto exited = apiCall(*second, "POST", "/api/exit");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status, 200);
  ASSERT_TRUE(eventually([&] { return observedStops().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_THAT(observedStops(), ElementsAre("signal killed KILL", kCleanExit));
  ASSERT_TRUE(eventually(
      [&] {
        auto state = unitProperty("ActiveState");
        return state != "active" && state != "deactivating";
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(unitProperty("ActiveState"), "inactive");
  EXPECT_THAT(processesRunningFrom(home), IsEmpty());
  // The page's stop leaves the session file behind.
  EXPECT_TRUE(fileExists(sessionFile()));
}

}  // namespace
}  // namespace tormel::testing
