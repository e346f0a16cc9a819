// install.sh from the release archive, run against throwaway home
// directories with a stand-in systemctl that records its calls.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

#ifndef TORMEL_SOURCE_DIR
// A definition from the build takes precedence; this one only keeps the file compiling without it.
#define TORMEL_SOURCE_DIR ""
#endif

namespace tormel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The source tree's copies serve twice: makeArchive fills the archives from them, and the tests
// compare the installed files with them byte for byte.
const std::string kPackaging = std::string(TORMEL_SOURCE_DIR) + "/packaging";
// install.sh and the README with the version filled in, as the archive has them.
const std::string kConfiguredPackaging = TORMEL_CONFIGURED_PACKAGING;
const char* const kParts[] = {"ram-tormel", "ram-tormel.service", "ram-tormel.desktop",
                              "ram-tormel.svg"};

// systemctl as the installer sees it: the state a user manager reports, and
// whether the unit is active, come from the environment; every call is
// appended to $SYSTEMCTL_LOG.
const char* const kFakeSystemctl = R"(#!/bin/sh
printf '%s\n' "$*" >>"$SYSTEMCTL_LOG"
case "$*" in
"--user is-system-running")
  echo "${FAKE_MANAGER_STATE:-offline}"
  [ "${FAKE_MANAGER_STATE:-offline}" = running ]
  exit ;;
"--user is-active --quiet ram-tormel.service")
  [ "${FAKE_ACTIVE:-no}" = yes ]
  exit ;;
esac
exit 0
)";

// Every entry under a directory with its mode and, for files, its bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Two equal snapshots mean the same set of paths, the same modes and the same file contents;
  // times and owners are not compared. Keys are relative to root and keep the leading slash. The
  // mode is written in decimal, so a directory with mode 0755 is stored as "493" and a file with
  // that mode as "493:" followed by its bytes.
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // With the error code overloads a failure ends the walk instead of throwing, so a root that does
  // not exist gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    const std::string path = it->path().string();
    std::string entry = std::to_string(fileMode(path));
    // Directories, and links that lead to directories, get their mode alone. The iterator does not
    // descend into linked directories by default.
    if (it->is_regular_file()) {
      entry += ":" + readFile(path);
    }
    entries[path.substr(root.size())] = entry;
  }
  return entries;
}

std::vector<std::string> leftoverTemporaries(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    // Searching backwards from position 0 can match only at position 0, so this is a test for the
    // prefix. Callers pass the whole test root, which also covers the archives and any separate
    // config base.
    if (it->path().filename().string().rfind(".ram-tormel-", 0) == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

struct installed {
  std::string exe, unit, desktop, icon, manPage, bash, zsh, fish;
};

// Only the unit follows the config base; the other seven paths hang off home. The values are
// matched to the members by position, so the order here has to stay that of the struct. Callers
// pass paths already in their plain form, without doubled slashes or dot elements.
installed locationsFor(const std::string& home, const std::string& config) {
  return {home + "/.local/bin/ram-tormel",
          config + "/systemd/user/ram-tormel.service",
          home + "/.local/share/applications/ram-tormel.desktop",
          home + "/.local/share/icons/hicolor/scalable/apps/ram-tormel.svg",
          home + "/.local/share/man/man1/ram-tormel.1",
          home + "/.local/share/bash-completion/completions/ram-tormel",
          home + "/.local/share/zsh/site-functions/_ram-tormel",
          home + "/.local/share/fish/vendor_completions.d/ram-tormel.fish"};
}

// The manual page and the completions: where the archive has each, beside
// install.sh, and where its source is.
struct documentPart {
  const char* archived;
  const char* source;
};
// The order is manual page, bash, zsh, fish. The fresh home test pairs these entries by index with
// its own list of installed paths, so both must be changed together.
const documentPart kDocumentParts[] = {
    {"ram-tormel.1", "man/ram-tormel.1"},
    {"ram-tormel.bash", "completions/ram-tormel.bash"},
    {"_ram-tormel", "completions/_ram-tormel"},
    {"ram-tormel.fish", "completions/ram-tormel.fish"},
};

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops here with the path in the message when the configured script is absent; a fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(fileExists(kConfiguredPackaging + "/install.sh")) << kConfiguredPackaging;
    home = root / "home";
    fs::create_directories(home);
    fs::create_directories(root / "bin");
    writeFile(root / "bin/systemctl", kFakeSystemctl, 0755);
    log = root / "systemctl.log";
    archive = makeArchive("archive", "");
  }

  // An unpacked archive; marker is appended to the program so that two
  // versions can be told apart (trailing bytes do not stop an ELF file).
  std::string makeArchive(const std::string& name, const std::string& marker) {
    // The result is an ordinary writable directory, so a test can damage or replace parts in it
    // before installing. The name must differ between archives that have to exist side by side.
    std::string dir = root / name;
    fs::create_directories(dir);
    writeFile(dir + "/ram-tormel", readFile(agentExecutable()) + marker, 0755);
    writeFile(dir + "/install.sh", readFile(kConfiguredPackaging + "/install.sh"), 0755);
    writeFile(dir + "/README", readFile(kConfiguredPackaging + "/README"), 0644);
    for (const char* part : {"ram-tormel.service", "ram-tormel.desktop", "ram-tormel.svg"}) {
      writeFile(dir + "/" + part, readFile(kPackaging + "/" + part), 0644);
    }
    // The archive is flat: man/ram-tormel.1 in the source, for example, lies beside install.sh as
    // ram-tormel.1.
    for (const documentPart& part : kDocumentParts) {
      writeFile(dir + "/" + part.archived, readFile(kPackaging + "/" + part.source), 0644);
    }
    return dir;
  }

  std::map<std::string, std::string> environment() const {
    // Built afresh on each call from the current value of home, so a test that assigns another
    // home gets a matching environment from its next call.
    auto env = minimalEnv(home);
    env["PATH"] = (root / "bin") + ":/usr/bin:/bin";
    env["SYSTEMCTL_LOG"] = log;
    return env;
  }

  processResult install(const std::string& from, std::map<std::string, std::string> env) {
    // The shell is named explicitly, so the run depends neither on the script's mode nor on its
    // first line.
    return runProcess({{"/bin/sh", from + "/install.sh"},
                       std::move(env),
                       std::nullopt,
                       std::chrono::seconds(20)});
  }
  processResult install(const std::string& from) { return install(from, environment()); }

  std::vector<std::string> systemctlCalls() const {
    std::vector<std::string> calls;
    if (!fileExists(log)) {
      return calls;
    }
    std::string text = readFile(log);
    std::size_t start = 0;
    // Splits the log into one element per call. For "a\nb\n" the passes start at 0 and 2, and the
    // next start, 4, equals the size and ends the loop, so the last newline adds no empty element.
    // A last line without a newline is taken up to the end of the text.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      calls.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return calls;
  }

  tempDir root;
  std::string home, log, archive;
};

TEST_F(InstallScript, FreshHomeGetsTheFourFilesWithTheirModes) {
  struct setting {
    const char* name;
    std::string xdgConfig;  // "" leaves XDG_CONFIG_HOME unset
    std::string configBase;
  };
  const std::string cfg = root / "cfg";
  // The expected base is the given path with its slashes and dot elements folded: cfg/x/../. must
  // end up as cfg, although no directory x exists when the script starts.
  const setting cases[] = {
      {"default config base", "", home + "/.config"},
      {"XDG_CONFIG_HOME with a trailing slash", cfg + "/", cfg},
      {"XDG_CONFIG_HOME with dot elements", cfg + "/x/../.", cfg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both possible bases go before each case, so that the script has to create them itself; the
    // private mode checked below is only expected of a base it created.
    fs::remove_all(home);
    fs::remove_all(cfg);
    fs::create_directories(home);
    auto env = environment();
    if (!c.xdgConfig.empty()) {
      env["XDG_CONFIG_HOME"] = c.xdgConfig;
    }
    processResult result = install(archive, env);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;

    installed at = locationsFor(home, c.configBase);
    EXPECT_EQ(fileMode(at.exe), 0755);
    EXPECT_EQ(fileMode(at.unit), 0644);
    EXPECT_EQ(fileMode(at.desktop), 0644);
    EXPECT_EQ(fileMode(at.icon), 0644);
    // The default archive has an empty marker, so its program is byte for byte the built one. The
    // menu entry is missing from these comparisons because its Exec line is rewritten on
    // installation; the next test checks its text.
    EXPECT_EQ(readFile(at.exe), readFile(agentExecutable()));
    EXPECT_EQ(readFile(at.unit), readFile(kPackaging + "/ram-tormel.service"));
    EXPECT_EQ(readFile(at.icon), readFile(kPackaging + "/ram-tormel.svg"));
    // Same order as kDocumentParts, as the loop uses one index for both.
    const std::string documents[] = {at.manPage, at.bash, at.zsh, at.fish};
    for (std::size_t i = 0; i < std::size(documents); ++i) {
      EXPECT_EQ(fileMode(documents[i]), 0644) << documents[i];
      EXPECT_EQ(readFile(documents[i]), readFile(kPackaging + "/" + kDocumentParts[i].source));
    }
    // A created config base is private; the standard directories are not.
    EXPECT_EQ(fileMode(c.configBase), 0700);
    EXPECT_EQ(fileMode(home + "/.local/bin"), 0755);
    EXPECT_EQ(fileMode(home + "/.local/share/icons/hicolor/scalable/apps"), 0755);

    // No settings, no state: nothing of the program's own is created.
    EXPECT_FALSE(fileExists(c.configBase + "/ram-tormel"));
    EXPECT_FALSE(fileExists(home + "/.local/state"));
    EXPECT_THAT(leftoverTemporaries(root.path()), ::testing::IsEmpty());

    EXPECT_THAT(result.out, HasSubstr("Open the settings page with:  ram-tormel open"));
    EXPECT_THAT(result.out, HasSubstr(home + "/.local/bin is not on your PATH"));
  }
}

TEST_F(InstallScript, MenuEntryStartsTheInstalledProgramByItsPath) {
  struct odd {
    std::string homeName;
    std::string execLine;
  };
  // A desktop entry undoes escapes twice, first for the string value and then for the quoted
  // argument, so a dollar sign or a quote in the path needs two backslashes in the file, which are
  // four in this source. A percent sign would begin a field code and is doubled instead: the home
  // 100% appears as 100%%.
  const odd cases[] = {
      {"plain", "Exec=\"" + (root / "plain") + "/.local/bin/ram-tormel\" open"},
      {"with space", "Exec=\"" + (root / "with space") + "/.local/bin/ram-tormel\" open"},
      {"dollar$and\"quote",
       "Exec=\"" + (root / "dollar\\\\$and\\\\\"quote") + "/.local/bin/ram-tormel\" open"},
      {"100%", "Exec=\"" + (root / "100%%") + "/.local/bin/ram-tormel\" open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.homeName);
    // Replaces the fixture's home; install and environment below pick it up from the member.
    home = root / c.homeName;
    fs::create_directories(home);
    processResult result = install(archive);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    std::string desktop = home + "/.local/share/applications/ram-tormel.desktop";
    std::string text = readFile(desktop);
    // The newlines on both sides make this match a whole line, so nothing may precede or follow
    // the expected command.
    EXPECT_THAT(text, HasSubstr("\n" + c.execLine + "\n"));
    EXPECT_THAT(text, HasSubstr("\nName=RAM Tormel\n"));

    // Everything but the Exec line is the archive's entry.
    std::string expected = readFile(kPackaging + "/ram-tormel.desktop");
    // The search includes the newline to be sure of the complete line, while the replacement
    // leaves it out of its length, so the line break survives.
    std::size_t at = expected.find("Exec=ram-tormel open\n");
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, std::string("Exec=ram-tormel open").size(), c.execLine);
    EXPECT_EQ(text, expected);

    // An additional check by the system's own validator, made only on machines that have it.
    if (fileExists("/usr/bin/desktop-file-validate")) {
      processResult valid =
          runProcess({{"/usr/bin/desktop-file-validate", desktop}, minimalEnv(home), std::nullopt});
      EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
    }
  }
}

TEST_F(InstallScript, PathHintOnlyWhenTheBinDirectoryIsMissingFromPath) {
  auto env = environment();
  // The same search path as in environment(), with the installation directory added between the
  // other entries. The fresh home test covers the opposite case, where the hint must appear.
  env["PATH"] = (root / "bin") + ":" + home + "/.local/bin:/usr/bin:/bin";
  processResult result = install(archive, env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("ram-tormel open"));
  EXPECT_THAT(result.out, Not(HasSubstr("is not on your PATH")));
}

// The program itself finds what the script installed: its uninstall removes
// exactly those files, whatever shape HOME and XDG_CONFIG_HOME take.
TEST_F(InstallScript, PutsFilesWhereTheProgramLooksForThem) {
  fs::create_directories(root / "cfg");
  auto env = environment();
  // Unusual but valid spellings of the same directories. Script and program each have to reduce
  // them to the plain paths; if they did so differently, the uninstall would miss files.
  env["HOME"] = home + "//./";
  env["XDG_CONFIG_HOME"] = (root / "cfg") + "/sub/..//";
  env["XDG_STATE_HOME"] = root / "state";
  processResult result = install(archive, env);
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  installed at = locationsFor(home, root / "cfg");
  const std::string everyFile[] = {at.exe,     at.unit, at.desktop, at.icon,
                                   at.manPage, at.bash, at.zsh,     at.fish};
  for (const auto& file : everyFile) {
    ASSERT_TRUE(fileExists(file)) << file;
  }

  // Runs the installed copy in the environment the script had. The program deletes its own file
  // here, which Linux permits while it is running.
  processResult removed = runProcess({{at.exe, "uninstall"}, env, std::nullopt});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  for (const auto& file : everyFile) {
    EXPECT_FALSE(fileExists(file)) << file;
  }
}

TEST_F(InstallScript, RerunUpgradesInPlace) {
  // The marker makes the earlier program recognisable, so the comparison after the second run
  // shows that the file was really replaced.
  std::string older = makeArchive("older", "\nolder build\n");
  ASSERT_EQ(install(older).exitStatus, 0);
  installed at = locationsFor(home, home + "/.config");
  ASSERT_THAT(readFile(at.exe), HasSubstr("older build"));
  // A user's chmod does not survive the upgrade either.
  ASSERT_EQ(::chmod(at.unit.c_str(), 0600), 0);
  // Both modes now differ from the installed ones, so the checks below can only pass if the second
  // run sets them again.
  ASSERT_EQ(::chmod(at.exe.c_str(), 0700), 0);

  processResult result = install(archive);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(readFile(at.exe), readFile(agentExecutable()));
  EXPECT_EQ(fileMode(at.exe), 0755);
  EXPECT_EQ(fileMode(at.unit), 0644);
  EXPECT_THAT(leftoverTemporaries(root.path()), ::testing::IsEmpty());
}

TEST_F(InstallScript, IncompleteArchiveChangesNothing) {
  std::string older = makeArchive("older", "\nolder build\n");
  ASSERT_EQ(install(older).exitStatus, 0);
  // Taken after a complete installation: each damaged archive has to leave exactly this state,
  // modes included.
  const auto before = snapshot(home);

  struct damage {
    const char* part;
    bool empty;  // else missing
  };
  const damage cases[] = {
      {"ram-tormel", false},     {"ram-tormel.service", false}, {"ram-tormel.desktop", false},
      {"ram-tormel.svg", false}, {"ram-tormel", true},          {"ram-tormel.service", true},
      {"ram-tormel.1", false},   {"_ram-tormel", false},        {"ram-tormel.fish", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.empty ? " empty" : " missing"));
    // The counter gives each case a directory of its own, so damage from one case cannot reach the
    // next.
    std::string broken = makeArchive("broken" + std::to_string(n++), "");
    if (c.empty) {
      writeFile(broken + "/" + c.part, "", 0644);
    } else {
      fs::remove(broken + "/" + c.part);
    }
    processResult result = install(broken);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, HasSubstr("the archive is incomplete: " + std::string(c.part)));
    EXPECT_THAT(result.err, HasSubstr("no installed file was changed"));
    EXPECT_EQ(snapshot(home), before);
  }
  // The log is not cleared in this test, so this covers the first installation and each damaged
  // archive after it.
  EXPECT_THAT(systemctlCalls(), Not(::testing::Contains("--user daemon-reload")));
}

// uname as a machine of another kind answers; anything but -m is refused
// so that the installer cannot learn the machine some other way.
const char* const kFakeUname = R"(#!/bin/sh
[ "$*" = -m ] || exit 1
echo "$FAKE_MACHINE"
)";

TEST_F(InstallScript, ArchiveForAnotherMachineIsRefusedBeforeAnythingChanges) {
  std::string older = makeArchive("older", "\nolder build\n");
  ASSERT_EQ(install(older).exitStatus, 0);
  auto before = snapshot(home);
  auto callsBefore = systemctlCalls();
  // Put in place only after the first installation, which therefore ran with the machine's real
  // uname.
  writeFile(root / "bin/uname", kFakeUname, 0755);

  struct machine {
    const char* uname;  // what `uname -m` prints there
    const char* kind;   // the archive name's spelling of it
  };
  // Two spellings are mapped to the archive's name for the machine, amd64 to x86_64 and arm64 to
  // aarch64. The others stand for themselves; aarch64_be in particular must not pass for aarch64
  // because of its beginning.
  const machine cases[] = {
      {"x86_64", "x86_64"},   {"amd64", "x86_64"},  {"aarch64", "aarch64"},
      {"arm64", "aarch64"},   {"armv7l", "armv7l"}, {"aarch64_be", "aarch64_be"},
      {"riscv64", "riscv64"}, {"i686", "i686"},
  };
  const std::string archiveKind = TORMEL_ARCHIVE_ARCH;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uname);
    auto env = environment();
    env["FAKE_MACHINE"] = c.uname;
    processResult result = install(archive, env);
    // At least the spellings of the build's own kind are let through. Such a run replaces the
    // older program and adds systemctl calls, so both baselines have to be taken again before the
    // next refusal is compared.
    if (archiveKind == c.kind) {
      EXPECT_THAT(result.err, Not(HasSubstr("this archive is for")));
      // What this installation changed is the state the next refusal keeps.
      before = snapshot(home);
      callsBefore = systemctlCalls();
      continue;
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    // The message gives the machine as uname spelled it but the download by the archive's
    // spelling. With an x86_64 archive and a uname of arm64 it says "this machine is arm64" and
    // names the file ending in linux-aarch64.tar.gz.
    EXPECT_EQ(result.err, "install.sh: this archive is for " + archiveKind +
                              " machines, but this machine is " + c.uname +
                              "; download ram-tormel-" TORMEL_EXPECTED_VERSION "-linux-" + c.kind +
                              ".tar.gz instead\n"
                              "install.sh: no installed file was changed; an earlier "
                              "installation is as it was.\n");
    EXPECT_EQ(snapshot(home), before);
    // Equal logs mean the refusal came before even the question whether a user manager is running.
    EXPECT_EQ(systemctlCalls(), callsBefore);
    EXPECT_THAT(leftoverTemporaries(root.path()), ::testing::IsEmpty());
  }
}

TEST_F(InstallScript, FailingStepLeavesTheEarlierInstallationWhole) {
  std::string older = makeArchive("older", "\nolder build\n");
  ASSERT_EQ(install(older).exitStatus, 0);
  installed at = locationsFor(home, home + "/.config");

  struct failure {
    const char* name;
    // arrange puts an obstacle into the installed tree and undo clears it. A removed icon or menu
    // entry is not put back, which is why the baseline is taken anew in each case.
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string message;
  };
  const std::string icons = home + "/.local/share/icons";
  const std::string brokenProgram = makeArchive("not-a-program", "");
  // Not empty, so it gets past the check for incomplete archives and fails only when it is tried
  // out. The literal is split because a hexadecimal escape takes in as many hex digits as follow,
  // and the E of ELF would be read as one.
  writeFile(brokenProgram + "/ram-tormel",
            "\x7f"
            "ELF but not really",
            0755);
  const failure cases[] = {
      // Root ignores permission bits; these fail for root as well.
      {"a directory in place of the icon",
       [&] {
         fs::remove(at.icon);
         // The inner directory is part of the snapshot, so the comparison would also show a loss
         // of what the directory contains.
         fs::create_directories(at.icon + "/inside");
       },
       [&] { fs::remove_all(at.icon); }, at.icon + " is a directory"},
      {"a link to a directory in place of the menu entry",
       [&] {
         fs::remove(at.desktop);
         fs::create_directories(root / "elsewhere");
         // To mv, a link to a directory counts as that directory: the file would land inside
         // root/elsewhere instead of replacing the link. The same refusal as for a real directory
         // is expected.
         fs::create_directory_symlink(root / "elsewhere", at.desktop);
       },
       [&] { fs::remove(at.desktop); }, at.desktop + " is a directory"},
      {"a file where the icon's directory must be",
       [&] {
         // Moved aside rather than deleted, so that undo can bring the whole tree back.
         fs::rename(icons, root / "icons.aside");
         writeFile(icons, "not a directory", 0644);
       },
       [&] {
         // The plain file has to go first, as a directory cannot be renamed onto a file.
         fs::remove(icons);
         fs::rename(root / "icons.aside", icons);
       },
       "cannot create the directory " + icons + "/hicolor/scalable/apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Taken after arrange, so the obstacle itself belongs to the state that must be kept.
    const auto before = snapshot(home);
    processResult result = install(archive);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, HasSubstr("no installed file was changed"));
    EXPECT_EQ(snapshot(home), before);
    // The obstacles concern only the icon or the menu entry, yet the program must be the older one
    // as well: an installation changes all its files or none.
    EXPECT_THAT(readFile(at.exe), HasSubstr("older build"));
    EXPECT_THAT(leftoverTemporaries(root.path()), ::testing::IsEmpty());
    // The checks above are non-fatal, so this is reached even when one of them fails and the next
    // case starts without the obstacle.
    c.undo();
  }

  SCOPED_TRACE("a program that does not run here");
  const auto before = snapshot(home);
  processResult result = install(brokenProgram);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, HasSubstr("does not run on this machine"));
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(InstallScript, WithoutHomeItStopsAtOnce) {
  auto env = environment();
  env.erase("HOME");
  processResult result = install(archive, env);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, HasSubstr("$HOME is not defined"));
}

TEST_F(InstallScript, ReloadsAndRestartsOnlyWhatTheManagerRuns) {
  struct manager {
    const char* name;
    std::string state;
    std::string active;
    std::vector<std::string> calls;
    std::string says;
  };
  // Each row lists the exact calls in their order. Without a manager the script stops after the
  // first question; with one it reloads and asks about the unit, and only an active unit leads to
  // the restart.
  const manager cases[] = {
      {"no user manager", "offline", "no", {"--user is-system-running"}, "No systemd user manager"},
      {"manager, agent stopped",
       "running",
       "no",
       {"--user is-system-running", "--user daemon-reload",
        "--user is-active --quiet ram-tormel.service"},
       "ram-tormel open"},
      {"manager, agent running",
       "running",
       "yes",
       {"--user is-system-running", "--user daemon-reload",
        "--user is-active --quiet ram-tormel.service", "--user try-restart ram-tormel.service"},
       "The running agent was restarted with the new version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the log afresh, so the comparison sees the calls of this case alone.
    fs::remove(log);
    auto env = environment();
    env["FAKE_MANAGER_STATE"] = c.state;
    env["FAKE_ACTIVE"] = c.active;
    processResult result = install(archive, env);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(systemctlCalls(), c.calls);
    EXPECT_THAT(result.out, HasSubstr(c.says));
  }

  // The real systemctl where no user manager runs (no bus in the runtime
  // directory) answers "offline".
  if (fileExists("/usr/bin/systemctl") || fileExists("/bin/systemctl")) {
    SCOPED_TRACE("the real systemctl, no manager");
    fs::remove(root / "bin/systemctl");
    fs::create_directories(root / "runtime");
    ASSERT_EQ(::chmod((root / "runtime").c_str(), 0700), 0);
    auto env = environment();
    env["XDG_RUNTIME_DIR"] = root / "runtime";
    processResult result = install(archive, env);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("No systemd user manager"));
  }
}

TEST_F(InstallScript, NamesAnAgentRunningOutsideTheManager) {
  const std::string lock = home + "/.local/state/ram-tormel/agent.lock";
  fs::create_directories(home + "/.local/state/ram-tormel");
  // This first creates the lock file without locking it: a file left by an agent that has ended
  // must not count as a running one. The descriptor is closed on exec, so the installer does not
  // inherit it.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  processResult idle = install(archive);
  ASSERT_EQ(idle.exitStatus, 0) << idle.err;
  EXPECT_THAT(idle.out, Not(HasSubstr("outside the service manager")));

  // The agent's lock, held here as an agent started by hand holds it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The lock belongs to the open descriptor, so it has to stay open until the script has finished;
  // closing it afterwards releases the lock.
  processResult busy = install(archive);
  ::close(fd);
  // An agent the manager does not know of is reported, not treated as a failure: the installation
  // still ends with status 0.
  ASSERT_EQ(busy.exitStatus, 0) << busy.err;
  EXPECT_THAT(busy.out, HasSubstr("An agent started outside the service manager is still running"));
}

}  // namespace
}  // namespace tormel::testing
