#include "cli/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/packaged.h"
#include "fake_tools.h"
#include "localstate/history.h"
#include "localstate/own_files.h"
#include "scoped_path.h"
#include "testsupport.h"

namespace tormel::cli {
namespace {

using testing::tempDir;

constexpr const char* kFarewell =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";

const char* kDisable = "--user disable ram-tormel.service\n";
const char* kStop = "--user stop ram-tormel.service\n";
const char* kReload = "--user daemon-reload\n";

std::vector<std::string> allLocations(const localstate::paths& p) {
  return {p.sessionFile,   p.lockFile,       p.configFile, p.trustFile, p.unitFile,
          p.exeFile,       p.desktopFile,    p.iconFile,   p.manPage,   p.bashCompletion,
          p.zshCompletion, p.fishCompletion, p.configDir,  p.stateDir};
}

// A user's home in a temporary directory with every file of the program in
// place, and a fake systemctl first on PATH. The fake logs its arguments; a
// file "fail-<verb>" holding an exit code makes that verb fail with two lines
// of output, one per stream. At daemon-reload it also notes which of the
// locations still exist.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = root_ / "home";
    where_ = localstate::pathsFor(home, "", "");

    std::string present;
    for (const std::string& path : allLocations(where_)) {
      present += "[ -e '" + path + "' ] && echo \"present " + path + "\" >> \"$d/log\"\n";
    }
    std::string fake = "d='" + root_.path() + "'\n" +
                       "echo \"$*\" >> \"$d/log\"\n"
                       "if [ \"$2\" = daemon-reload ]; then\n" +
                       present +
                       "  echo reload noise; echo reload noise >&2\n"
                       "fi\n"
                       "if [ -f \"$d/nobus\" ]; then\n"
                       "  echo \"Failed to connect to bus: No medium found\" >&2\n"
                       "  exit 1\n"
                       "fi\n"
                       "if [ -f \"$d/fail-$2\" ]; then\n"
                       "  echo \"Failed to $2 unit: Access denied\"\n"
                       "  echo \"hint: try again\" >&2\n"
                       "  exit \"$(cat \"$d/fail-$2\")\"\n"
                       "fi\n";
    testing::writeFakeTool(root_ / "bin", "systemctl", fake);
    path_.set(root_ / "bin" + ":/usr/bin:/bin");
    // The user service manager's socket, as a desktop session has it.
    testing::writeFile(root_ / "runtime/systemd/private", "");
    runtime_.set(root_ / "runtime");
  }

  void installEverything() {
    testing::writeFile(where_.sessionFile, "{\"url\":\"http://127.0.0.1:1/\",\"token\":\"t\"}");
    testing::writeFile(where_.lockFile, "");
    testing::writeFile(where_.configFile, "{\"device_id\":\"0123\"}");
    testing::writeFile(where_.trustFile, "-----BEGIN CERTIFICATE-----\n", 0600);
    testing::writeFile(where_.exeFile, "binary", 0755);
    testing::writeFile(where_.unitFile, "[Service]\n");
    testing::writeFile(where_.desktopFile, "[Desktop Entry]\n");
    testing::writeFile(where_.iconFile, "<svg/>");
    testing::writeFile(where_.manPage, ".Dd\n");
    testing::writeFile(where_.bashCompletion, "complete\n");
    testing::writeFile(where_.zshCompletion, "#compdef\n");
    testing::writeFile(where_.fishCompletion, "complete\n");
  }

  void fail(const std::string& verb, int code) {
    testing::writeFile(root_ / ("fail-" + verb), std::to_string(code));
  }

  // Runs uninstall with stdout sent to a file and returns what reached the
  // file by the time uninstall returned, before anything here flushes.
  std::string uninstallCapturingStdout(Status& outcome) {
    std::string file = root_ / "stdout";
    std::fflush(stdout);
    int saved = ::dup(1);
    int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(saved, 0);
    EXPECT_GE(capture, 0);
    ::dup2(capture, 1);
    ::close(capture);
    outcome = uninstall(where_, packaged_);
    std::string written = testing::readFile(file);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return written;
  }

  std::string log() { return testing::readFile(root_ / "log"); }

  void expectAllPresent() {
    for (const std::string& path : allLocations(where_)) {
      EXPECT_TRUE(testing::fileExists(path)) << path;
    }
  }

  tempDir root_;
  testing::scopedPath path_;
  testing::scopedVariable runtime_{"XDG_RUNTIME_DIR"};
  localstate::paths where_;
  // No such file: the test runs as a program of the user's own.
  std::string packaged_ = root_ / "usr/bin/ram-tormel";
};

TEST_F(UninstallTest, RemovesEverythingInOrderAndSaysGoodbye) {
  installEverything();
  std::string bystander = root_ / "home/Downloads/ram-tormel";
  testing::writeFile(bystander, "a copy started from elsewhere", 0755);

  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  // The reload sees all of them gone; its noise goes to /dev/null, not stdout.
  EXPECT_EQ(log(), std::string(kDisable) + kStop + kReload);
  EXPECT_EQ(out, kFarewell);
  for (const std::string& path : allLocations(where_)) {
    EXPECT_FALSE(testing::fileExists(path)) << path;
  }
  // No parent directory is touched, and nothing outside them.
  for (const char* parent :
       {"home/.config", "home/.config/systemd/user", "home/.local/state", "home/.local/bin",
        "home/.local/share/applications", "home/.local/share/icons/hicolor/scalable/apps"}) {
    EXPECT_TRUE(testing::fileExists(root_ / parent)) << parent;
  }
  EXPECT_TRUE(testing::fileExists(bystander));
}

// Without a user service manager there is nothing to disable, stop or
// reload: the files go, agent.log of an agent started by hand with them, and
// the output names what was skipped. A session file whose port nobody of
// this user's serves is no running agent, so nothing is sent to it.
TEST_F(UninstallTest, WithoutAManagerRemovesEverythingAndNamesWhatItSkipped) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* wantLog;
  } cases[] = {
      {"runtime directory unset", [this] { runtime_.unset(); }, ""},
      {"runtime directory empty", [this] { runtime_.set(""); }, ""},
      {"no systemd/private", [this] { std::filesystem::remove(root_ / "runtime/systemd/private"); },
       ""},
      {"systemctl cannot connect to the bus", [this] { testing::writeFile(root_ / "nobus", ""); },
       kDisable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installEverything();
    testing::writeFile(where_.stateDir + "/agent.log", "2026/01/01 00:00:00 started\n", 0600);
    testing::writeFile(root_ / "runtime/systemd/private", "");
    runtime_.set(root_ / "runtime");
    std::filesystem::remove(root_ / "log");
    std::filesystem::remove(root_ / "nobus");
    c.arrange();

    Status outcome;
    std::string out = uninstallCapturingStdout(outcome);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(out,
              std::string("No user service manager is running: skipped disabling autostart and "
                          "reloading the service manager.\n") +
                  kFarewell);
    EXPECT_EQ(testing::fileExists(root_ / "log") ? log() : "", c.wantLog);
    for (const std::string& path : allLocations(where_)) {
      EXPECT_FALSE(testing::fileExists(path)) << path;
    }
  }
}

struct systemctlFailure {
  const char* name;
  const char* verb;
  int code;
  std::string wantError;
  std::string wantLog;
};

void PrintTo(const systemctlFailure& c, std::ostream* out) {
  *out << c.name;
}

class UninstallFailureTest : public UninstallTest,
                             public ::testing::WithParamInterface<systemctlFailure> {};

TEST_P(UninstallFailureTest, StopsBeforeAnythingIsRemoved) {
  const systemctlFailure& c = GetParam();
  installEverything();
  fail(c.verb, c.code);
  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text, c.wantError);
  EXPECT_EQ(log(), c.wantLog);
  EXPECT_EQ(out, "");
  expectAllPresent();
}

INSTANTIATE_TEST_SUITE_P(
    Systemctl, UninstallFailureTest,
    ::testing::Values(
        systemctlFailure{"disable_fails", "disable", 1,
                         "disable autostart: exit status 1: Failed to disable unit: Access "
                         "denied\nhint: try again",
                         kDisable},
        systemctlFailure{"disable_fails_other_code", "disable", 4,
                         "disable autostart: exit status 4: Failed to disable unit: Access "
                         "denied\nhint: try again",
                         kDisable},
        systemctlFailure{"stop_fails", "stop", 5,
                         "stop service: exit status 5: Failed to stop unit: Access denied\nhint: "
                         "try again",
                         std::string(kDisable) + kStop}),
    [](const ::testing::TestParamInfo<systemctlFailure>& param) {
      return std::string(param.param.name);
    });

TEST_F(UninstallTest, TheHistoryOfReportsGoesWithTheStateFiles) {
  installEverything();
  const std::string history = localstate::historyFileOf(where_);
  testing::writeFile(history, "{\"at\":\"2026-01-02T03:04:05Z\"}\n", 0600);
  Status outcome;
  (void)uninstallCapturingStdout(outcome);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_FALSE(testing::fileExists(history));
  // Nothing of the program's is left to keep the directory.
  EXPECT_FALSE(testing::fileExists(where_.stateDir));
}

TEST_F(UninstallTest, MissingSystemctlFailsWithEmptyOutput) {
  installEverything();
  tempDir empty;
  path_.set(empty.path());
  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text,
            "disable autostart: exec: \"systemctl\": executable file not found in $PATH: ");
  EXPECT_EQ(out, "");
  expectAllPresent();
}

TEST_F(UninstallTest, FailedReloadIsIgnored) {
  installEverything();
  fail("daemon-reload", 1);
  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(out, kFarewell);
  EXPECT_EQ(log(), std::string(kDisable) + kStop + kReload);
}

TEST_F(UninstallTest, NothingThereStillSucceeds) {
  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(out, kFarewell);
  EXPECT_EQ(log(), std::string(kDisable) + kStop + kReload);
}

TEST_F(UninstallTest, SomeLocationsMissing) {
  testing::writeFile(where_.exeFile, "binary", 0755);
  testing::writeFile(where_.unitFile, "[Service]\n");
  testing::writeFile(where_.configFile, "{}");
  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(out, kFarewell);
  for (const std::string& path : allLocations(where_)) {
    EXPECT_FALSE(testing::fileExists(path)) << path;
  }
}

// Something foreign in a directory keeps that directory (and the foreign
// entry); everything removed before it is gone all the same.
struct foreignCase {
  const char* name;
  std::vector<std::string> foreign;  // relative to home
  std::vector<std::string> stays;    // the fields' names that remain
};

void PrintTo(const foreignCase& c, std::ostream* out) {
  *out << c.name;
}

class ForeignTest : public UninstallTest, public ::testing::WithParamInterface<foreignCase> {};

TEST_P(ForeignTest, NonEmptyDirectoryStays) {
  const foreignCase& c = GetParam();
  installEverything();
  for (const std::string& entry : c.foreign) {
    std::string path = root_ / ("home/" + entry);
    if (path.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      testing::writeFile(path, "not ours");
    }
  }
  Status outcome;
  std::string out = uninstallCapturingStdout(outcome);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(out, kFarewell);

  struct {
    const char* field;
    const std::string& path;
  } fields[] = {
      {"sessionFile", where_.sessionFile},
      {"lockFile", where_.lockFile},
      {"configFile", where_.configFile},
      {"trustFile", where_.trustFile},
      {"unitFile", where_.unitFile},
      {"exeFile", where_.exeFile},
      {"desktopFile", where_.desktopFile},
      {"iconFile", where_.iconFile},
      {"manPage", where_.manPage},
      {"bashCompletion", where_.bashCompletion},
      {"zshCompletion", where_.zshCompletion},
      {"fishCompletion", where_.fishCompletion},
      {"configDir", where_.configDir},
      {"stateDir", where_.stateDir},
  };
  for (const auto& f : fields) {
    bool shouldStay = std::find(c.stays.begin(), c.stays.end(), f.field) != c.stays.end();
    EXPECT_EQ(testing::fileExists(f.path), shouldStay) << f.field;
  }
  for (const std::string& entry : c.foreign) {
    EXPECT_TRUE(testing::fileExists(root_ / ("home/" + entry))) << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ForeignTest,
    ::testing::Values(
        foreignCase{"config_dir", {".config/ram-tormel/settings.json.bak"}, {"configDir"}},
        foreignCase{"state_dir", {".local/state/ram-tormel/notes"}, {"stateDir"}},
        foreignCase{"both",
                    {".config/ram-tormel/.ram-tormel-12a", ".local/state/ram-tormel/x"},
                    {"configDir", "stateDir"}},
        // Never recursive: an empty subdirectory is enough to keep it.
        foreignCase{"empty_subdirectory", {".local/state/ram-tormel/sub/"}, {"stateDir"}},
        foreignCase{"nested_file", {".config/ram-tormel/sub/deeper/file"}, {"configDir"}}),
    [](const ::testing::TestParamInfo<foreignCase>& param) {
      return std::string(param.param.name);
    });

// A writer killed before its rename leaves a temporary file holding the
// device identifier: it goes, and with it the directory. Anything else of a
// similar name, or a link by that name, stays and keeps its directory.
struct leftoverCase {
  const char* name;
  std::string entry;  // in the directory; "/" at the end makes a directory
  enum { file, link } kind;
  bool removed;
};

TEST_F(UninstallTest, OwnTemporaryFilesGoWithTheirDirectory) {
  const leftoverCase cases[] = {
      {"temporary_file", ".ram-tormel-4242", leftoverCase::file, true},
      {"one_digit", ".ram-tormel-0", leftoverCase::file, true},
      {"no_digits", ".ram-tormel-", leftoverCase::file, false},
      {"not_only_digits", ".ram-tormel-12a", leftoverCase::file, false},
      {"suffix", ".ram-tormel-12.json", leftoverCase::file, false},
      {"without_dot", "ram-tormel-12", leftoverCase::file, false},
      {"directory_of_that_name", ".ram-tormel-12/", leftoverCase::file, false},
      {"link_of_that_name", ".ram-tormel-12", leftoverCase::link, false},
  };
  const std::string outside = root_ / "outside";
  for (const auto& c : cases) {
    for (const std::string* dir : {&where_.configDir, &where_.stateDir}) {
      SCOPED_TRACE(std::string(c.name) + " in " + *dir);
      installEverything();
      testing::writeFile(outside, "device id elsewhere");
      const std::string path = *dir + "/" + c.entry;
      if (c.entry.back() == '/') {
        std::filesystem::create_directories(path);
      } else if (c.kind == leftoverCase::link) {
        std::filesystem::create_symlink(outside, path);
      } else {
        testing::writeFile(path, "{\"device_id\": \"00112233445566778899aabbccddeeff\"}", 0600);
      }
      localstate::removeOwnFiles(where_);
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), !c.removed);
      EXPECT_EQ(testing::fileExists(*dir), !c.removed);
      EXPECT_EQ(testing::readFile(outside), "device id elsewhere");
      std::filesystem::remove_all(root_ / "home");
    }
  }
}

// Each location is removed as remove(3) would: a file or symbolic link, or a
// directory only when it is empty.
TEST_F(UninstallTest, RemovesFilesLinksAndOnlyEmptyDirectories) {
  std::string outside = root_ / "elsewhere/icon.svg";
  testing::writeFile(outside, "<svg/>");
  std::filesystem::create_directories(std::filesystem::path(where_.iconFile).parent_path());
  std::filesystem::create_symlink(outside, where_.iconFile);
  std::filesystem::create_directories(root_ / "elsewhere/dir");
  std::filesystem::create_directories(std::filesystem::path(where_.desktopFile).parent_path());
  std::filesystem::create_directory_symlink(root_ / "elsewhere/dir", where_.desktopFile);
  std::filesystem::create_directories(where_.unitFile);       // empty directory
  testing::writeFile(where_.exeFile + "/inside", "keep me");  // non-empty directory

  localstate::removeOwnFiles(where_);

  EXPECT_FALSE(testing::fileExists(where_.iconFile));
  EXPECT_TRUE(testing::fileExists(outside));
  EXPECT_FALSE(testing::fileExists(where_.desktopFile));
  EXPECT_TRUE(testing::fileExists(root_ / "elsewhere/dir"));
  EXPECT_FALSE(testing::fileExists(where_.unitFile));
  EXPECT_EQ(testing::readFile(where_.exeFile + "/inside"), "keep me");
}

// Locations nested inside one another, each in the one removed after it:
// only the exact order, innermost first, removes them all.
TEST_F(UninstallTest, RemovesInTheFixedOrder) {
  std::string base = root_ / "chain";
  localstate::paths chain;
  chain.stateDir = base + "/9";
  chain.configDir = chain.stateDir + "/8";
  chain.iconFile = chain.configDir + "/7";
  chain.desktopFile = chain.iconFile + "/6";
  chain.exeFile = chain.desktopFile + "/5";
  chain.unitFile = chain.exeFile + "/4";
  chain.trustFile = chain.unitFile + "/3b";
  chain.configFile = chain.trustFile + "/3a";
  chain.lockFile = chain.configFile + "/2";
  chain.sessionFile = chain.lockFile + "/1";
  testing::writeFile(chain.sessionFile, "innermost");

  localstate::removeOwnFiles(chain);

  EXPECT_EQ(testing::listDir(base), std::vector<std::string>{});
  EXPECT_EQ(log(), "");
}

// The reload is left to the two uninstall paths, after the files are gone.
TEST_F(UninstallTest, RemoveOwnFilesAloneCallsNoSystemctl) {
  installEverything();
  localstate::removeOwnFiles(where_);
  EXPECT_EQ(log(), "");
  for (const std::string& path : allLocations(where_)) {
    EXPECT_FALSE(testing::fileExists(path)) << path;
  }
}

}  // namespace
}  // namespace tormel::cli

namespace tormel::cli {
namespace {

// Run as the packaged program (here the test's own executable stands for
// it), uninstall removes the user's files as ever and adds the package's
// line after the farewell, with a manager and without one.
TEST_F(UninstallTest, AsThePackagedProgramTheClosingLineNamesThePackage) {
  const std::string skipped =
      "No user service manager is running: skipped disabling autostart and reloading the service "
      "manager.\n";
  packaged_ = std::filesystem::read_symlink("/proc/self/exe");
  for (bool manager : {true, false}) {
    SCOPED_TRACE(manager ? "with a manager" : "without a manager");
    installEverything();
    std::filesystem::remove(root_ / "log");
    if (!manager) {
      runtime_.unset();
    }
    Status outcome;
    std::string out = uninstallCapturingStdout(outcome);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(out, (manager ? "" : skipped) + kFarewell + std::string(kPackageRemoval));
    for (const std::string& path : allLocations(where_)) {
      EXPECT_FALSE(testing::fileExists(path)) << path;
    }
  }
}

TEST(RunsAsPackaged, ComparesTheRealPathsOfTheRunningAndThePackagedProgram) {
  tempDir root;
  const std::string running = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::create_symlink(running, root / "link");
  testing::writeFile(root / "copy", "binary", 0755);
  const struct {
    const char* name;
    std::string packaged;
    bool want;
  } cases[] = {
      {"the running program", running, true},
      {"a link to it", root / "link", true},
      {"the path with a detour", root / "./link", true},
      {"another file", root / "copy", false},
      {"no such file", root / "missing", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runsAsPackaged(c.packaged), c.want);
  }
}

// Only a location that is the packaged program itself is dropped: one
// reached through a linked directory; a link to the program, a copy, or a
// missing file are the user's and stay in.
TEST(WithoutPackagedFiles, DropsOnlyTheLocationsThatAreThePackagedProgram) {
  tempDir root;
  const std::string packaged = root / "usr/bin/ram-tormel";
  testing::writeFile(packaged, "binary", 0755);
  std::filesystem::create_directories(root / "home/.local");
  std::filesystem::create_directory_symlink(root / "usr/bin", root / "home/.local/bin");
  localstate::paths where = localstate::pathsFor(root / "home", "", "");
  ASSERT_EQ(where.exeFile, root / "home/.local/bin/ram-tormel");

  localstate::paths kept = withoutPackagedFiles(where, packaged);
  localstate::paths want = where;
  want.exeFile.clear();
  EXPECT_EQ(kept, want);

  // The same locations, with ~/.local/bin a directory of the user's own.
  std::filesystem::remove(root / "home/.local/bin");
  std::filesystem::create_directories(root / "home/.local/bin");
  for (const char* form : {"link", "copy", "missing"}) {
    SCOPED_TRACE(form);
    std::filesystem::remove(where.exeFile);
    if (std::string(form) == "link") {
      std::filesystem::create_symlink(packaged, where.exeFile);
    } else if (std::string(form) == "copy") {
      testing::writeFile(where.exeFile, "binary", 0755);
    }
    EXPECT_EQ(withoutPackagedFiles(where, packaged), where);
  }
  // The same unit, menu entry or icon as the package's is not removed either.
  std::filesystem::create_directories(std::filesystem::path(where.unitFile).parent_path());
  std::filesystem::create_hard_link(packaged, where.unitFile);
  EXPECT_EQ(withoutPackagedFiles(where, packaged).unitFile, "");
}

}  // namespace
}  // namespace tormel::cli
