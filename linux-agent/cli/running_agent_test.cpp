/*
 * Runs flockHolder on written-out lock tables, so the outcome depends on no lock really held on
 * the machine.
 */
#include "cli/running_agent.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace tormel::cli {
namespace {

TEST(FlockHolder, FindsTheHolderOfTheFileAmongTheKernelsLocks) {
  const dev_t device = ::makedev(0xfe, 0x00);
  // Three decoys for inode 4242 stand before the wanted line: a POSIX lock, a lock on device fe:01
  // and a waiter. The expected 25921 comes last, so taking the first line with that inode would
  // fail.
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 10604 fe:00:4242 0 EOF\n"
      "2: FLOCK  ADVISORY  READ 6117 fe:01:4242 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 777 fe:00:10954447 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 778 fe:00:4242 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 25921 fe:00:4242 0 EOF\n";
  // The device 0x103, 0x1a has to match "103:1a", which holds only when both parts are read as
  // hexadecimal. An empty holder means that no line may match, also when the line is malformed.
  const struct {
    std::string name;
    std::string table;
    ino_t inode;
    dev_t device;
    std::optional<pid_t> holder;
  } cases[] = {
      {"the holder, not the POSIX lock, the other device or the waiter", table, 4242, device,
       25921},
      {"another file", table, 10954447, device, 777},
      {"a file nobody locks", table, 99, device, std::nullopt},
      {"only a waiter", "3: -> FLOCK  ADVISORY  WRITE 778 fe:00:4242 0 EOF\n", 4242, device,
       std::nullopt},
      {"a device above 255", "5: FLOCK  ADVISORY  WRITE 12 103:1a:4242 0 EOF", 4242,
       ::makedev(0x103, 0x1a), 12},
      {"no line feed at the end", "4: FLOCK  ADVISORY  WRITE 31 fe:00:4242 0 EOF", 4242, device,
       31},
      {"a pid that is no number", "4: FLOCK  ADVISORY  WRITE x1 fe:00:4242 0 EOF\n", 4242, device,
       std::nullopt},
      {"pid 0 of another namespace", "4: FLOCK  ADVISORY  WRITE 0 fe:00:4242 0 EOF\n", 4242, device,
       std::nullopt},
      {"a cut line", "4: FLOCK  ADVISORY  WRITE 31\n", 4242, device, std::nullopt},
      {"an inode with trailing text", "4: FLOCK  ADVISORY  WRITE 31 fe:00:4242x 0 EOF\n", 4242,
       device, std::nullopt},
      {"empty", "", 4242, device, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flockHolder(c.table, c.device, c.inode), c.holder);
  }
}

}  // namespace
}  // namespace tormel::cli
