/*
 * Writes shell scripts that stand in for real programs; the fake systemctl finds its log and
 * control files beside itself through $0.
 */
#include "fake_tools.h"

#include <filesystem>

#include "testsupport.h"

namespace tormel::testing {

void writeFakeTool(const std::string& dir, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(dir);
  writeFile(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

void writeFakeSystemctl(const std::string& dir) {
  // The verb is the second argument: "--user stop x" looks for exit-stop before exit. Logging
  // comes before the hold loop, so a test can see a call that is still waiting.
  writeFakeTool(dir, "systemctl",
                "d=$(dirname \"$0\")\n"
                "echo \"$*\" >> \"$d/log\"\n"
                "i=0\n"
                "while [ -f \"$d/hold\" ] && [ ! -f \"$d/release\" ] && [ $i -lt 600 ]; do\n"
                "  sleep 0.05; i=$((i+1))\n"
                "done\n"
                "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
                "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
                "[ -f \"$d/exit-$2\" ] && exit \"$(cat \"$d/exit-$2\")\"\n"
                "exit \"$(cat \"$d/exit\" 2>/dev/null || echo 0)\"\n");
}

}  // namespace tormel::testing
