#include "userservice/manager.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scoped_path.h"
#include "testsupport.h"

namespace tormel::userservice {
namespace {

TEST(UserManager, PresentOnlyWithItsSocketInTheRuntimeDirectory) {
  testing::tempDir dir;
  testing::scopedVariable runtime("XDG_RUNTIME_DIR");

  runtime.unset();
  EXPECT_FALSE(userManagerPresent());
  runtime.set("");
  EXPECT_FALSE(userManagerPresent());
  runtime.set(dir.path());
  EXPECT_FALSE(userManagerPresent());
  // A plain empty file will do: only the existence of the entry counts, not its type.
  testing::writeFile(dir / "systemd/private", "");
  EXPECT_TRUE(userManagerPresent());
}

TEST(UserManager, BusFailuresAreToldFromOtherFailures) {
  const struct {
    std::string text;
    bool noBus;
  } cases[] = {
      {"exit status 1: Failed to connect to bus: No medium found", true},
      {"exit status 1: Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR "
       "not defined (consider using --machine=<user>@.host --user to connect to bus of other "
       "user)",
       true},
      {"exit status 1: Failed to connect to user scope bus via local transport: No such file or "
       "directory",
       true},
      {"exit status 1: Failed to start ram-tormel.service: Unit ram-tormel.service not found.",
       false},
      {"exit status 4: Access denied", false},
      {"exec: \"systemctl\": executable file not found in $PATH: ", false},
      {"exit status 1: bus error; Failed to connect to socket", false},
  };
  // In the last row "bus" stands before the phrase "failed to connect to ", and the search for it
  // starts at that phrase, so order decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(saysNoBus(makeError(c.text)), c.noBus);
  }
}

TEST(UserManager, OnlyTheAgentsOwnUnitCountsAsStartedByTheManager) {
  const struct {
    std::string cgroup;
    bool inUnit;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/ram-tormel.service\n", true},
      {"0::/user.slice/user-1000.slice/user@1000.service/ram-tormel.service", true},
      {"12:cpu,cpuacct:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/"
       "ram-tormel.service\n0::/\n",
       true},
      // A terminal's shell, where `ram-tormel run` was typed by hand.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-org.gnome.Terminal.slice/vte-spawn-1.scope\n",
       false},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"0::/\n", false},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/other-ram-tormel.service\n",
       false},
      {"4:memory:/ram-tormel.service\n0::/\n", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(inAgentUnit(c.cgroup), c.inUnit);
  }
}

TEST(UserManager, AProcessWhoseParentIsTheNamedManagerCountsAsItsAgent) {
  testing::scopedVariable manager("MANAGERPID");
  manager.unset();
  EXPECT_FALSE(startedByManager());
  manager.set(std::to_string(::getpid()));
  EXPECT_FALSE(startedByManager());
  manager.set(std::to_string(::getppid()));
  EXPECT_TRUE(startedByManager());
}

}  // namespace
}  // namespace tormel::userservice
