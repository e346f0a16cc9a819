/*
 * Checks judgeSelf on made-up file contents and read failures, so no user namespace has to be set
 * up for a case. The table pairs a uid and the two read results with the refusal text and code
 * expected, or with none. Because judgeSelf settles the overflow uid before it looks at the map,
 * rows about a bad map give a good overflow file and a uid that differs from it. A second test
 * pins the limit on map lines, and the last goes through checkDistinct to the real files under
 * /proc.
 */
#include "base/account.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys.h"

namespace tormel::account {
namespace {

// Starts the refusals for failed reads and odd contents. The refusal for a uid that cannot be told
// apart is kIndistinct, which goes on differently after "here".
constexpr const char* kPrefix = "cannot tell this account from others here: ";
// The widest map that passes: 0 + 4294967295 is exactly kIdsEnd, so the last id covered is
// 4294967294.
constexpr const char* kInit = "         0          0 4294967295\n";

Result<std::string> text(std::string value) {
  return value;
}

// Gives the text and code that sys::open reports, so the rows see the same error that
// readWholeFile passes on when the open fails.
Result<std::string> failure(const char* path, int err) {
  return systemError("open", path, err);
}

// Good rows must pass the overflow check and then fall in a range. In several_ranges, uid 1500
// misses the first range, since 1500 - 0 is not below 1, and fits the second, since 1500 - 1000 =
// 500 is below 65536.
TEST(judgeSelf, RefusesWhereTheKernelShowsOtherAccountsUnderThisUid) {
  struct row {
    const char* name;
    uid_t self;
    Result<std::string> overflow;
    Result<std::string> map;
    std::string refusal;  // "" when the uid tells the account apart
    // EPERM for a uid that cannot be told apart, EINVAL for odd contents, and the read's own errno
    // when the read failed.
    int code;
  };
  const std::string indistinct(kIndistinct);
  const std::string oddMap = std::string(kPrefix) + "/proc/self/uid_map: unexpected contents";
  const std::string oddOverflow =
      std::string(kPrefix) + "/proc/sys/kernel/overflowuid: unexpected contents";
  // The malformed rows each break one rule. 4294967296 has ten digits and fails on conversion,
  // while 42949672950 has eleven and fails on length. A range from 1 with 4294967295 ids would end
  // at 4294967296, one past kIdsEnd. The row with a zero byte gives its length, 7, because a plain
  // literal would stop before that byte; the byte is then a last line without a line feed.
  const std::vector<row> rows = {
      {"initial_namespace", 1000, text("65534\n"), text(kInit), "", 0},
      {"root_of_the_initial_namespace", 0, text("65534\n"), text(kInit), "", 0},
      {"namespace_mapping_only_this_account", 0, text("65534\n"),
       text("         0       1000          1\n"), "", 0},
      {"several_ranges", 1500, text("65534\n"),
       text("         0       1000          1\n      1000     100000      65536\n"), "", 0},
      {"kernel_without_user_namespaces", 1000, text("65534\n"),
       failure("/proc/self/uid_map", ENOENT), "", 0},
      {"no_map_written_yet", 65534, text("65534\n"), text(""), indistinct, EPERM},
      // Also a process that kept its old uid from before it entered: the
      // map, not the uid, shows it.
      {"empty_map_other_uid", 1000, text("65534\n"), text(""), indistinct, EPERM},
      {"the_overflow_uid_itself", 65534, text("65534\n"), text(kInit), indistinct, EPERM},
      {"overflow_uid_set_otherwise", 4000, text("4000\n"), text(kInit), indistinct, EPERM},
      {"default_overflow_without_the_file", 65534, failure("/proc/sys/kernel/overflowuid", ENOENT),
       text(kInit), indistinct, EPERM},
      {"uid_left_out_of_the_map", 5, text("65534\n"), text("         0       1000          1\n"),
       indistinct, EPERM},
      {"range_end_is_outside", 1, text("65534\n"), text("0 1000 1\n"), indistinct, EPERM},
      {"overflow_unreadable", 1000, failure("/proc/sys/kernel/overflowuid", EACCES), text(kInit),
       std::string(kPrefix) + "open /proc/sys/kernel/overflowuid: Permission denied", EACCES},
      {"map_unreadable", 1000, text("65534\n"), failure("/proc/self/uid_map", EIO),
       std::string(kPrefix) + "open /proc/self/uid_map: Input/output error", EIO},
      {"overflow_without_line_end", 1000, text("65534"), text(kInit), oddOverflow, EINVAL},
      {"overflow_signed", 1000, text("-1\n"), text(kInit), oddOverflow, EINVAL},
      {"overflow_spaced", 1000, text(" 65534\n"), text(kInit), oddOverflow, EINVAL},
      {"overflow_two_lines", 1000, text("65534\n\n"), text(kInit), oddOverflow, EINVAL},
      {"overflow_too_large", 1000, text("4294967296\n"), text(kInit), oddOverflow, EINVAL},
      {"overflow_empty", 1000, text(""), text(kInit), oddOverflow, EINVAL},
      {"map_without_line_end", 1000, text("65534\n"), text("0 0 4294967295"), oddMap, EINVAL},
      {"map_two_fields", 1000, text("65534\n"), text("0 0\n"), oddMap, EINVAL},
      {"map_four_fields", 1000, text("65534\n"), text("0 0 1 1\n"), oddMap, EINVAL},
      {"map_tab", 1000, text("65534\n"), text("0\t0 4294967295\n"), oddMap, EINVAL},
      {"map_trailing_space", 1000, text("65534\n"), text("0 0 4294967295 \n"), oddMap, EINVAL},
      {"map_empty_line", 1000, text("65534\n"), text("\n"), oddMap, EINVAL},
      {"map_sign", 1000, text("65534\n"), text("+0 0 4294967295\n"), oddMap, EINVAL},
      {"map_zero_count", 1000, text("65534\n"), text("0 0 0\n"), oddMap, EINVAL},
      {"map_past_32_bits_inside", 1000, text("65534\n"), text("1 0 4294967295\n"), oddMap, EINVAL},
      {"map_past_32_bits_outside", 1000, text("65534\n"), text("0 1 4294967295\n"), oddMap, EINVAL},
      {"map_number_too_large", 1000, text("65534\n"), text("0 0 42949672950\n"), oddMap, EINVAL},
      {"map_nul", 1000, text("65534\n"), text(std::string("0 0 1\n\0", 7)), oddMap, EINVAL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const Status judged = judgeSelf(r.self, r.overflow, r.map);
    if (r.refusal.empty()) {
      EXPECT_TRUE(judged) << judged.error().text;
      continue;
    }
    // Ends the test here if a uid was wrongly accepted: a success holds no error for the next
    // lines to read.
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().text, r.refusal);
    EXPECT_EQ(judged.error().code, r.code);
  }
}

TEST(judgeSelf, TakesAsManyLinesAsTheKernelAllowsAndNoMore) {
  std::string map;
  for (int line = 0; line < 340; ++line) {
    map += std::to_string(line * 10) + " " + std::to_string(100000 + line * 10) + " 10\n";
  }
  EXPECT_TRUE(judgeSelf(3395, text("65534\n"), text(map)));
  map += "3400 103400 10\n";
  EXPECT_FALSE(judgeSelf(5, text("65534\n"), text(map)));
}

// The files as this machine has them: the tests run in a namespace that
// maps them, so the calling uid passes, and the overflow uid never does.
TEST(checkDistinct, ReadsTheKernelsOwnFiles) {
  const Status self = checkDistinct(::getuid());
  EXPECT_TRUE(self) << self.error().text;
  const auto overflow = sys::readWholeFile("/proc/sys/kernel/overflowuid", 64);
  ASSERT_TRUE(overflow) << overflow.error().text;
  // stoul stops at the line feed that ends the file.
  const Status nobody = checkDistinct(static_cast<uid_t>(std::stoul(*overflow)));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text, kIndistinct);
}

}  // namespace
}  // namespace tormel::account
