#include "localstate/random_hex.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tormel::localstate {
namespace {

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
  for (std::size_t n : {0u, 1u, 16u, 32u, 1000u, 300000u}) {
    Result<std::string> hex = randomHex(n);
    ASSERT_TRUE(hex.ok()) << hex.error().text;
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(RandomHex, CallsDifferAndEveryDigitTurnsUpInBothHalves) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> hex = randomHex(16);
    ASSERT_TRUE(hex.ok());
    seen.insert(*hex);
  }
  EXPECT_EQ(seen.size(), 20u);

  // 4096 bytes: a digit that never shows as a high or a low half means a
  // broken conversion, not bad luck (chance about 16 * (15/16)^4096).
  Result<std::string> hex = randomHex(4096);
  ASSERT_TRUE(hex.ok());
  std::set<char> high, low;
  for (std::size_t i = 0; i < hex->size(); i += 2) {
    high.insert((*hex)[i]);
    low.insert((*hex)[i + 1]);
  }
  EXPECT_EQ(high.size(), 16u);
  EXPECT_EQ(low.size(), 16u);
}

}  // namespace
}  // namespace tormel::localstate
