// `uninstall` of the program as the Debian package runs it: a build of the
// real program whose packaged path is where it lies in the build tree, so
// that running it from there is running the packaged program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace tormel::testing {
namespace {

const std::string kSkipped =
    "No user service manager is running: skipped disabling autostart and reloading the service "
    "manager.\n";
const std::string kFarewell =
    "RAM Tormel uninstalled (app, user service, settings, and random device ID). Thanks for "
    "wasting responsibly.\n";
const std::string kPackageLine =
    "The program itself belongs to the package ram-tormel; remove it with: sudo apt remove "
    "ram-tormel\n";

class PackagedUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!targetEmulator().empty()) {
      GTEST_SKIP() << "the packaged build runs natively only";
    }
    ASSERT_TRUE(fileExists(kPackaged)) << kPackaged;
    arrangeUsersFiles();
  }

  void arrangeUsersFiles() {
    // No XDG_RUNTIME_DIR: no user service manager, so nothing reaches the
    // machine's real one.
    env = minimalEnv(home.path());
    writeFile(home / ".config/ram-tormel/settings.json",
              "{\"device_id\": \"0123456789abcdef0123456789abcdef\", \"endpoint\": "
              "\"http://127.0.0.1:9/r\", \"enabled\": false, \"start_with_linux\": false}",
              0600);
    writeFile(home / ".config/systemd/user/ram-tormel.service", "[Service]\n");
    writeFile(home / ".local/share/applications/ram-tormel.desktop", "[Desktop Entry]\n");
    writeFile(home / ".local/share/icons/hicolor/scalable/apps/ram-tormel.svg", "<svg/>");
  }

  processResult uninstallWith(const std::string& program) {
    return runProcess({{program, "uninstall"}, env, std::nullopt, std::chrono::seconds(20)});
  }

  void expectUsersFilesGone() {
    for (const char* path :
         {".config/ram-tormel", ".config/systemd/user/ram-tormel.service",
          ".local/share/applications/ram-tormel.desktop",
          ".local/share/icons/hicolor/scalable/apps/ram-tormel.svg", ".local/state/ram-tormel"}) {
      EXPECT_FALSE(fileExists(home / path)) << path;
    }
  }

  const std::string kPackaged = TORMEL_PACKAGED_HERE;
  tempDir home;
  std::map<std::string, std::string> env;
};

// Run from the package's path or by a link to it in ~/.local/bin, the user's
// files go (the link among them), the program stays, and the closing line
// names the package; also when ~/.local/bin is a link to the package's
// directory, so that the user's program location is the package's program.
TEST_F(PackagedUninstall, RemovesTheUsersFilesKeepsTheProgramAndNamesThePackage) {
  const std::string bin = home / ".local/bin";
  const struct {
    const char* name;
    std::string runAs;
    bool binIsThePackagesDirectory;
  } cases[] = {
      {"by the package's path", kPackaged, false},
      {"by a link in ~/.local/bin", bin + "/ram-tormel", false},
      {"with ~/.local/bin a link to the package's directory", bin + "/ram-tormel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrangeUsersFiles();
    std::filesystem::remove_all(bin);
    if (c.binIsThePackagesDirectory) {
      std::filesystem::create_directory_symlink(std::filesystem::path(kPackaged).parent_path(),
                                                bin);
    } else {
      std::filesystem::create_directories(bin);
      std::filesystem::create_symlink(kPackaged, bin + "/ram-tormel");
    }

    auto result = uninstallWith(c.runAs);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, kSkipped + kFarewell + kPackageLine);
    EXPECT_EQ(result.err, "");
    expectUsersFilesGone();
    EXPECT_TRUE(fileExists(kPackaged));
    EXPECT_EQ(fileMode(kPackaged), 0755);
    // A link of the user's own to the program is the user's file and goes.
    EXPECT_EQ(std::filesystem::is_symlink(bin + "/ram-tormel"), false);
    if (c.binIsThePackagesDirectory) {
      EXPECT_TRUE(std::filesystem::is_symlink(bin));
    }
    std::filesystem::remove(bin);
  }
  EXPECT_EQ(
      runProcess({{kPackaged, "version"}, env, std::nullopt, std::chrono::seconds(20)}).exitStatus,
      0);
}

// A copy of the same build run from anywhere else is the user's own program:
// it removes itself as ever, and no package line is printed.
TEST_F(PackagedUninstall, ACopyElsewhereIsTheUsersOwnAndGoes) {
  const std::string copy = home / ".local/bin/ram-tormel";
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::copy_file(kPackaged, copy);
  auto result = uninstallWith(copy);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, kSkipped + kFarewell);
  expectUsersFilesGone();
  EXPECT_FALSE(fileExists(copy));
  EXPECT_TRUE(fileExists(kPackaged));
}

}  // namespace
}  // namespace tormel::testing
