#include "agent/report_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "upload/upload.h"

namespace tormel::agent {
namespace {

const localstate::settings kOn{"0123456789abcdef0123456789abcdef", "https://a.example/r", true,
                               false};

// A change with an attempt under way: what it leaves of the settings, the
// attempt and its cancellation, by what the decision gives.
TEST(reportStateChange, AppliesAWholeDecisionOrNothing) {
  localstate::settings off = kOn;
  off.Enabled = false;
  localstate::settings elsewhere = kOn;
  elsewhere.Endpoint = "https://b.example/r";
  struct row {
    std::string name;
    std::optional<localstate::settings> decided;  // none: the decision fails
    bool cancels;
  };
  const std::vector<row> rows = {
      {"reporting stays on", elsewhere, false},
      {"reporting off", off, true},
      {"a failed decision", std::nullopt, false},
  };
  for (const auto& each : rows) {
    SCOPED_TRACE(each.name);
    reportState report(kOn);
    auto claimed = report.claim();
    ASSERT_TRUE(claimed);
    localstate::settings seenByDecision;
    auto before = report.change([&](const localstate::settings& current) {
      seenByDecision = current;
      return each.decided ? Result<localstate::settings>(*each.decided)
                          : Result<localstate::settings>(makeError("autostart failed"));
    });
    EXPECT_EQ(seenByDecision, kOn);
    EXPECT_EQ(claimed->cancel->fired(), each.cancels);
    const reportState::view after = report.snapshot();
    // The attempt goes on until it ends itself, holding its cancellation.
    EXPECT_TRUE(after.running);
    EXPECT_TRUE(after.pending);
    if (each.decided) {
      ASSERT_TRUE(before);
      EXPECT_EQ(*before, kOn);
      EXPECT_EQ(after.cfg, *each.decided);
    } else {
      ASSERT_FALSE(before);
      EXPECT_EQ(before.error().text, "autostart failed");
      EXPECT_EQ(after.cfg, kOn);
    }
  }
}

}  // namespace
}  // namespace tormel::agent
