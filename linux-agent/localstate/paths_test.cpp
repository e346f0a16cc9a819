#include "localstate/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tormel::localstate {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(CleanPath, IsALexicalClean) {
  // In "/a/b/../../.." the first two ".." remove b and a, and the third finds nothing left and
  // stops at the root, whereas "a/../.." climbs above its start and gives "..". Names such as
  // "..." and "..c" are ordinary elements, since only an exact "." or ".." is special.
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/b", "a/b"},
      {"a/", "a"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/./../b//", "b"},
      {"...", "..."},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/home/u/.config/ram-tormel/settings.json", "/home/u/.config/ram-tormel/settings.json"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

// Sets the three variables for one test and puts the old values back.
class ConfigLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer from getenv. An
      // unset variable is stored as nullopt, distinct from an empty one, so TearDown can unset it
      // again.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    // saved_ was filled in the order of kNames, so the same index pairs a name with its old value.
    // GoogleTest runs TearDown after a failed ASSERT as well.
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      set(kNames[i], saved_[i]);
    }
  }
  // nullopt removes the variable, while an empty string sets it to empty; the tests need both
  // states.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static void apply(std::optional<std::string> home, std::optional<std::string> config,
                    std::optional<std::string> state) {
    set("HOME", home);
    set("XDG_CONFIG_HOME", config);
    set("XDG_STATE_HOME", state);
  }

  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ConfigLocation, HomeAloneGivesEveryLocation) {
  apply("/home/u", std::nullopt, std::nullopt);
  Result<paths> where = configLocation();
  ASSERT_TRUE(where.ok()) << where.error().text;
  const paths expected{
      "/home/u/.config/ram-tormel",
      "/home/u/.config/ram-tormel/settings.json",
      "/home/u/.config/ram-tormel/trust.pem",
      "/home/u/.local/state/ram-tormel",
      "/home/u/.local/state/ram-tormel/session.json",
      "/home/u/.local/state/ram-tormel/agent.lock",
      "/home/u/.local/bin/ram-tormel",
      "/home/u/.config/systemd/user/ram-tormel.service",
      "/home/u/.local/share/applications/ram-tormel.desktop",
      "/home/u/.local/share/icons/hicolor/scalable/apps/ram-tormel.svg",
      "/home/u/.local/share/man/man1/ram-tormel.1",
      "/home/u/.local/share/bash-completion/completions/ram-tormel",
      "/home/u/.local/share/zsh/site-functions/_ram-tormel",
      "/home/u/.local/share/fish/vendor_completions.d/ram-tormel.fish",
  };
  EXPECT_EQ(*where, expected);
}

TEST_F(ConfigLocation, XdgVariablesMoveConfigStateAndUnitButNotInstalledFiles) {
  apply("/home/u", "/cfg/", "/st");
  Result<paths> where = configLocation();
  ASSERT_TRUE(where.ok()) << where.error().text;
  const paths expected{
      "/cfg/ram-tormel",
      "/cfg/ram-tormel/settings.json",
      "/cfg/ram-tormel/trust.pem",
      "/st/ram-tormel",
      "/st/ram-tormel/session.json",
      "/st/ram-tormel/agent.lock",
      "/home/u/.local/bin/ram-tormel",
      "/cfg/systemd/user/ram-tormel.service",
      "/home/u/.local/share/applications/ram-tormel.desktop",
      "/home/u/.local/share/icons/hicolor/scalable/apps/ram-tormel.svg",
      "/home/u/.local/share/man/man1/ram-tormel.1",
      "/home/u/.local/share/bash-completion/completions/ram-tormel",
      "/home/u/.local/share/zsh/site-functions/_ram-tormel",
      "/home/u/.local/share/fish/vendor_completions.d/ram-tormel.fish",
  };
  EXPECT_EQ(*where, expected);
  // The same from the values alone, whatever the environment says.
  apply("/elsewhere", std::nullopt, std::nullopt);
  EXPECT_EQ(pathsFor("/home/u", "/cfg/", "/st"), expected);
}

// One result is enough for each base directory: configFile shows the config base, sessionFile the
// state base and exeFile the home.
struct LocationCase {
  std::optional<std::string> home, config, state;
  const char* configFile;
  const char* sessionFile;
  const char* exeFile;
};

TEST_F(ConfigLocation, ValuesAreJoinedAndCleanedButNotOtherwiseExamined) {
  // The third row shows cleaning in all three values: "//cfg//x/" becomes "/cfg/x", and in
  // "/st/./a/../b" the dot goes and ".." removes a, leaving "/st/b". In the relative row "../st"
  // keeps its leading "..", as there is no element before it to remove.
  const LocationCase cases[] = {
      // Empty XDG values count as unset.
      {"/home/u", "", "", "/home/u/.config/ram-tormel/settings.json",
       "/home/u/.local/state/ram-tormel/session.json", "/home/u/.local/bin/ram-tormel"},
      {"/home/u", std::nullopt, "", "/home/u/.config/ram-tormel/settings.json",
       "/home/u/.local/state/ram-tormel/session.json", "/home/u/.local/bin/ram-tormel"},
      {"/home/u/", "//cfg//x/", "/st/./a/../b", "/cfg/x/ram-tormel/settings.json",
       "/st/b/ram-tormel/session.json", "/home/u/.local/bin/ram-tormel"},
      {"//home//u/.", std::nullopt, std::nullopt, "/home/u/.config/ram-tormel/settings.json",
       "/home/u/.local/state/ram-tormel/session.json", "/home/u/.local/bin/ram-tormel"},
      {"/", std::nullopt, std::nullopt, "/.config/ram-tormel/settings.json",
       "/.local/state/ram-tormel/session.json", "/.local/bin/ram-tormel"},
      // Relative values stay relative; nothing is checked or created.
      {"home", "cfg", "../st", "cfg/ram-tormel/settings.json", "../st/ram-tormel/session.json",
       "home/.local/bin/ram-tormel"},
      {"/nonexistent/user", std::nullopt, std::nullopt,
       "/nonexistent/user/.config/ram-tormel/settings.json",
       "/nonexistent/user/.local/state/ram-tormel/session.json",
       "/nonexistent/user/.local/bin/ram-tormel"},
  };
  for (const LocationCase& c : cases) {
    apply(c.home, c.config, c.state);
    Result<paths> where = configLocation();
    ASSERT_TRUE(where.ok()) << where.error().text;
    EXPECT_EQ(where->configFile, c.configFile) << "HOME " << c.home.value_or("(unset)");
    EXPECT_EQ(where->sessionFile, c.sessionFile) << "HOME " << c.home.value_or("(unset)");
    EXPECT_EQ(where->exeFile, c.exeFile) << "HOME " << c.home.value_or("(unset)");
  }
}

// Both XDG values are set here, yet they cannot stand in for HOME, because the executable, desktop
// entry and icon are placed under it. Unset and empty must give the same error.
TEST_F(ConfigLocation, MissingOrEmptyHomeFailsWhateverXdgSays) {
  const std::optional<std::string> homes[] = {std::nullopt, ""};
  for (const auto& home : homes) {
    apply(home, "/cfg", "/st");
    Result<paths> where = configLocation();
    ASSERT_FALSE(where.ok());
    EXPECT_EQ(where.error().text, "$HOME is not defined");
  }
}

}  // namespace
}  // namespace tormel::localstate
