#include "localstate/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/account.h"
#include "localstate/own_files.h"
#include "testsupport.h"

namespace tormel::localstate {
namespace {

// No account on a test machine has it.
constexpr uid_t kOtherUid = 64124;

// A home with both directories and all three files, as the program leaves
// them, and one place made wrong.
struct ownershipCase {
  const char* name;
  std::function<std::string(const paths&)> spoil;  // gives the path it spoiled
  bool needsRoot;                                  // chown to another uid
  const char* suffix;                              // "" when the check passes
};

std::string chownTo(const std::string& path, uid_t uid) {
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  return path;
}

std::string chmodTo(const std::string& path, mode_t mode) {
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

TEST(checkOwnership, TheProgramsDirectoriesAndFilesMustBeTheUsersAlone) {
  const char* notOwned = " is not owned by this user";
  const char* writable = " is writable by other users";
  const ownershipCase cases[] = {
      {"as_made", [](const paths&) { return std::string(); }, false, ""},
      {"config_dir_other_owner", [](const paths& p) { return chownTo(p.configDir, kOtherUid); },
       true, notOwned},
      {"state_dir_other_owner", [](const paths& p) { return chownTo(p.stateDir, kOtherUid); }, true,
       notOwned},
      {"settings_other_owner", [](const paths& p) { return chownTo(p.configFile, kOtherUid); },
       true, notOwned},
      {"session_other_owner", [](const paths& p) { return chownTo(p.sessionFile, kOtherUid); },
       true, notOwned},
      {"lock_other_owner", [](const paths& p) { return chownTo(p.lockFile, kOtherUid); }, true,
       notOwned},
      {"config_dir_world_writable", [](const paths& p) { return chmodTo(p.configDir, 0777); },
       false, writable},
      {"config_dir_sticky_still_open", [](const paths& p) { return chmodTo(p.configDir, 01777); },
       false, writable},
      {"state_dir_group_writable", [](const paths& p) { return chmodTo(p.stateDir, 0770); }, false,
       writable},
      {"settings_world_writable", [](const paths& p) { return chmodTo(p.configFile, 0602); }, false,
       writable},
      {"session_group_writable", [](const paths& p) { return chmodTo(p.sessionFile, 0620); }, false,
       writable},
      {"lock_group_writable", [](const paths& p) { return chmodTo(p.lockFile, 0660); }, false,
       writable},
      {"agent_log_other_owner", [](const paths& p) { return chownTo(agentLogFile(p), kOtherUid); },
       true, notOwned},
      {"agent_log_group_writable", [](const paths& p) { return chmodTo(agentLogFile(p), 0620); },
       false, writable},
      // Readable by others is the user's business, as with ssh.
      {"readable_by_all",
       [](const paths& p) {
         chmodTo(p.configDir, 0755);
         chmodTo(p.configFile, 0644);
         return std::string();
       },
       false, ""},
      // trust.pem is judged by the reports that read it, which fail with
      // the reason, while every command goes on and shows it.
      {"trust_file_open_to_others",
       [](const paths& p) {
         testing::writeFile(p.trustFile, "", 0666);
         chmodTo(p.trustFile, 0666);
         return std::string();
       },
       false, ""},
      // Only the program's own directories are judged, not the ones they sit in.
      {"open_parent",
       [](const paths& p) {
         chmodTo(p.configDir + "/..", 0777);
         return std::string();
       },
       false, ""},
      // The directory a link leads to is the one judged.
      {"linked_dir_elsewhere",
       [](const paths& p) {
         const std::string target = p.stateDir + "-elsewhere";
         EXPECT_EQ(::rename(p.stateDir.c_str(), target.c_str()), 0);
         EXPECT_EQ(::symlink(target.c_str(), p.stateDir.c_str()), 0);
         chmodTo(target, 0777);
         return p.stateDir;
       },
       false, writable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a file to another account
    }
    testing::tempDir home;
    const paths where = pathsFor(home.path(), "", "");
    ASSERT_EQ(::mkdir((home / ".local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / ".local/state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(where.configDir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(where.stateDir.c_str(), 0700), 0);
    const std::string agentLog = agentLogFile(where);
    for (const std::string* file :
         {&where.configFile, &where.sessionFile, &where.lockFile, &agentLog}) {
      testing::writeFile(*file, "{}", 0600);
    }
    const std::string spoiled = c.spoil(where);
    Status checked = checkOwnership(where);
    if (*c.suffix == '\0') {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, spoiled + c.suffix);
    }
  }
}

TEST(checkOwnership, WhatDoesNotExistYetPasses) {
  testing::tempDir home;
  EXPECT_TRUE(checkOwnership(pathsFor(home.path(), "", "")));
  EXPECT_TRUE(checkOwnership(pathsFor(home / "no/such/home", "", "")));
}

// In a user namespace that nobody mapped, the files of every account
// outside, these too, show as the overflow uid, as this process does: a
// comparison of owners would pass anyone's directory.
TEST(checkOwnership, JudgesNothingWhereUidsCannotBeToldApart) {
  testing::tempDir home;
  const paths where = pathsFor(home.path(), "", "");
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(where.configDir.c_str(), 0700), 0);
  testing::writeFile(where.configFile, "{}", 0600);
  const auto said = testing::inUnmappedNamespace([&] {
    const Status whole = checkOwnership(where);
    const Status one = checkOwnedByUser(where.configFile);
    return (whole ? std::string("passed") : whole.error().text) + "\n" +
           (one ? std::string("passed") : one.error().text);
  });
  if (!said) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  const std::string refusal(account::kIndistinct);
  EXPECT_EQ(*said, refusal + "\n" + refusal);
}

}  // namespace
}  // namespace tormel::localstate
