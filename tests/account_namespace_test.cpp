// In a user namespace that nobody mapped, every account outside it, the
// user's own among them, shows as the kernel's overflow uid: no owner of a
// socket or a file can be told from the user's there. The built program
// refuses to serve, to talk to an agent or to judge its files, rather than
// let another account's connection, listener or directory pass for the
// user's; what touches none of them still works.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "base/account.h"

namespace tormel::testing {
namespace {

using ::testing::MatchesRegex;

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
constexpr std::size_t kStampSize = 20;
constexpr const char* kUnshare = "/usr/bin/unshare";

// The command in a user namespace of its own, without a map: util-linux's
// unshare writes none unless asked to.
std::vector<std::string> unmapped(const std::vector<std::string>& command) {
  std::vector<std::string> args = {kUnshare, "--user"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

bool unmappedPossible() {
  return fileExists(kUnshare) &&
         runProcess({unmapped({"/bin/true"}), minimalEnv("/"), std::nullopt, 20s}).exitStatus == 0;
}

TEST(UnmappedNamespace, CommandsThatServeOrTalkToTheAgentOrJudgeItsFilesRefuse) {
  if (!unmappedPossible()) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  agentHome user;
  user.writeSettings(false, false, "http://127.0.0.1:9/api/ram/report");
  const std::string settings = readFile(user.settingsFile());
  const std::vector<std::vector<std::string>> commands = {
      {"run"},       {"send"},   {"send", "--wait"}, {"contribute", "on"}, {"open"},
      {"uninstall"}, {"status"}, {"preview"},        {"history"},
  };
  const std::string refusal = std::string(account::kIndistinct) + "\n";
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
    std::vector<std::string> command = {agentExecutable()};
    command.insert(command.end(), words.begin(), words.end());
    auto refused = runProcess({unmapped(command), user.env, std::nullopt, 20s});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    // The fatal line: "YYYY/MM/DD HH:MM:SS " and the text.
    EXPECT_THAT(refused.err.substr(0, kStampSize), MatchesRegex(kStamp));
    EXPECT_EQ(refused.err.substr(std::min(refused.err.size(), kStampSize)), refusal);
  }
  // Nothing was made, started or changed.
  EXPECT_FALSE(fileExists(user.stateDir()));
  EXPECT_EQ(readFile(user.settingsFile()), settings);
  EXPECT_EQ(user.systemctlLog(), "");
}

TEST(UnmappedNamespace, WhatTouchesNeitherAgentNorFilesStillWorks) {
  if (!unmappedPossible()) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  agentHome user;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"version"}, {"help"}, {"send", "--help"}}) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> command = {agentExecutable()};
    command.insert(command.end(), words.begin(), words.end());
    auto ran = runProcess({unmapped(command), user.env, std::nullopt, 20s});
    EXPECT_EQ(ran.exitStatus, 0) << ran.err;
    EXPECT_NE(ran.out, "");
  }
}

}  // namespace
}  // namespace tormel::testing
