/*
 * Checks sipHash against fixed results, then that its result changes with the key, with each byte
 * of an id and with the length, and that two random keys differ.
 */
#include "limits/keyed_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace tormel::collector {
namespace {

// The reference key 00 01 .. 0f, as two little-endian words.
constexpr hashKey kReferenceKey = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::string countingBytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  return bytes;
}

TEST(SipHash, MatchesTheReferenceVectors) {
  EXPECT_EQ(sipHash(kReferenceKey, ""), 0x726fdb47dd0e0e31ULL);
  // 15 bytes make one whole word and a tail of 7, the longest tail there is.
  EXPECT_EQ(sipHash(kReferenceKey, countingBytes(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, DependsOnTheKeyAndEveryByte) {
  std::string id(32, 'a');
  auto base = sipHash(kReferenceKey, id);
  EXPECT_NE(sipHash({1, 2}, id), base);
  for (std::size_t i = 0; i < id.size(); ++i) {
    std::string changed = id;
    changed[i] = 'b';
    EXPECT_NE(sipHash(kReferenceKey, changed), base) << i;
  }
  // The added byte is zero, so only the length in the last word tells the two inputs apart.
  EXPECT_NE(sipHash(kReferenceKey, id + '\0'), base);
}

TEST(SipHash, RandomKeysDiffer) {
  auto a = randomHashKey();
  auto b = randomHashKey();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tormel::collector
