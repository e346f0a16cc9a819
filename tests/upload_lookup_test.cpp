// An attempt whose host name is still being looked up must end at once when
// it is cancelled or its deadline passes, not when the look-up returns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testsupport.h"

namespace tormel::testing {
namespace {

struct outcome {
  long milliseconds = -1;
  std::string error;
};

outcome probe(const std::string& mode) {
  auto env = minimalEnv("");
  env["LD_PRELOAD"] = TORMEL_SLOW_RESOLVER;
#if defined(__SANITIZE_ADDRESS__)
  // The address-sanitized probe insists on its runtime coming first of all
  // libraries; the stand-in resolver only puts itself in front of the name
  // look-up, which the sanitizer does not need to see.
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
  auto result = runProcess({{TORMEL_UPLOAD_PROBE, "https://slow-lookup.invalid/r", mode},
                            env,
                            std::nullopt,
                            std::chrono::milliseconds(20000)});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  outcome out;
  std::istringstream lines(result.out);
  lines >> out.milliseconds;
  lines.ignore();
  std::getline(lines, out.error);
  return out;
}

// The stand-in look-up takes 3 s (support/slow_resolver.cpp): an attempt
// that waited for it would end no sooner, whatever its text.
constexpr long kLookupMs = 3000;

TEST(UploadDuringNameLookup, CancellationEndsItAtOnce) {
  outcome got = probe("cancel");
  EXPECT_LT(got.milliseconds, kLookupMs);
  EXPECT_EQ(got.error, "Post \"https://slow-lookup.invalid/r\": request canceled");
}

TEST(UploadDuringNameLookup, TheDeadlineEndsItAtOnce) {
  outcome got = probe("deadline");
  EXPECT_LT(got.milliseconds, kLookupMs);
  EXPECT_THAT(got.error, ::testing::HasSubstr("deadline exceeded"));
}

}  // namespace
}  // namespace tormel::testing
