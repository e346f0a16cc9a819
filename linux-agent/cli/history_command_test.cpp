#include "cli/history_command.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_servers.h"
#include "testsupport.h"

namespace tormel::cli {
namespace {

// The start of an attempt is shown in local time when it is a time as the
// agent writes it, and as written, escaped for the terminal, otherwise.
TEST(historyLine, StartShownInLocalTimeOnlyInTheWrittenForm) {
  struct row {
    std::string at;
    std::string shown;
  };
  // In the first row five hours off 03:04:05 gives 22:04:05 the day before. Rows with a sign or
  // space in a digit's place keep the right length and separators, so only the digit parsing turns
  // them down.
  const std::vector<row> rows = {
      {"2026-01-02T03:04:05Z", "2026/01/01 22:04:05"},
      {"1970-01-01T00:00:00Z", "1969/12/31 19:00:00"},
      {"2000-02-29T23:59:59Z", "2000/02/29 18:59:59"},
      {"", ""},
      {"2026-01-02T03:04:05", "2026-01-02T03:04:05"},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05Zx", "2026-01-02T03:04:05Zx"},
      {"2026-01-02 03:04:05Z", "2026-01-02 03:04:05Z"},
      {"2026-1-02T03:04:05Z", "2026-1-02T03:04:05Z"},
      {" 2026-01-02T03:04:05Z", " 2026-01-02T03:04:05Z"},
      {"+026-01-02T03:04:05Z", "+026-01-02T03:04:05Z"},
      {"2026-01-02T03:-4:05Z", "2026-01-02T03:-4:05Z"},
      {"2026-01-02T03:04: 5Z", "2026-01-02T03:04: 5Z"},
      {"2026-0x-02T03:04:05Z", "2026-0x-02T03:04:05Z"},
      {"2026-01-02T03:04:05\x1b", "2026-01-02T03:04:05\\x1b"},
      {std::string("2026-01-02T03:04:05\0", 20), "2026-01-02T03:04:05\\x00"},
  };
  {
    // A zone spelled out as five hours behind UTC, with no summer time.
    testing::scopedEnv zone("TZ", "EST5");
    tzset();
    for (const auto& each : rows) {
      SCOPED_TRACE(each.at);
      localstate::historyRecord record;
      record.At = each.at;
      record.Trigger = "manual";
      record.Endpoint = "https://example.invalid/r";
      record.Outcome = "ok";
      EXPECT_EQ(historyLine(record), each.shown + " manual https://example.invalid/r ok\n");
    }
  }
  // Placed after the block so that the C library rereads TZ once zone is gone.
  tzset();
}

// A history with no records says so in its lines form, and gives a pipe
// nothing in its JSON form: no file, an empty one, or one of nothing but
// lines that are no record.
TEST(historyText, WithoutRecordsSaysSoAndGivesAPipeNothing) {
  testing::tempDir home;
  const localstate::paths where = localstate::pathsFor(home.path(), "", "");
  const std::string file = localstate::historyFileOf(where);
  const std::vector<std::optional<std::string>> contents = {std::nullopt, "", "\n",
                                                            "{\"at\": \"cut short"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content.value_or("no file"));
    if (content) {
      testing::writeFile(file, *content, 0600);
    }
    auto lines = historyText(where, historyForm::lines);
    ASSERT_TRUE(lines) << lines.error().text;
    EXPECT_EQ(*lines, "No reports yet.\n");
    auto stored = historyText(where, historyForm::json);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(*stored, "");
  }
  ASSERT_TRUE(testing::fileExists(file));
}

}  // namespace
}  // namespace tormel::cli
