#include "base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::text {
namespace {

TEST(TextCase, LowersAndComparesAsciiLettersOnly) {
  EXPECT_EQ(asciiLowered("Content-TYPE 9@[`{"), "content-type 9@[`{");
  // Bytes past ASCII are never letters, whatever a locale says.
  EXPECT_EQ(asciiLowered("\xC3\x89"), "\xC3\x89");
  EXPECT_TRUE(equalsIgnoringAsciiCase("HTTPS", "https"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("https", "http"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("@", "`"));
}

TEST(TextTrim, BlanksAndAsciiSpace) {
  EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(trimBlanks("\na\r"), "\na\r");
  EXPECT_EQ(trimAsciiSpace("\n\v\f\r\t a b \n"), "a b");
  EXPECT_EQ(trimAsciiSpace(" \x1c "), "\x1c");
}

// Each white-space character, alone and around text, at either end; and
// sequences that only look like one.
TEST(TextTrim, UnicodeSpaceAtEitherEnd) {
  const char* spaces[] = {" ",
                          "\t",
                          "\r",
                          "\xC2\x85",
                          "\xC2\xA0",
                          "\xE1\x9A\x80",
                          "\xE2\x80\x80",
                          "\xE2\x80\x8A",
                          "\xE2\x80\xA8",
                          "\xE2\x80\xA9",
                          "\xE2\x80\xAF",
                          "\xE2\x81\x9F",
                          "\xE3\x80\x80"};
  for (const char* space : spaces) {
    std::string s(space);
    EXPECT_EQ(trimUnicodeSpace(s + "x" + s + s), "x") << s;
    EXPECT_EQ(trimUnicodeSpace(s + s), "") << s;
  }
  const char* notSpaces[] = {"\xE2\x80\x8B", "\xE2\x80",     "\xC2",
                             "\x80\xA0",     "\x80\x80\x80", "\xC3\xA0"};
  for (const char* other : notSpaces) {
    EXPECT_EQ(trimUnicodeSpace(other), other);
  }
  // A stray continuation byte after a space is not part of it.
  EXPECT_EQ(trimUnicodeSpace("\xE2\x80\x80\x80"), "\x80");
}

TEST(TextTrim, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct row {
    std::string in;
    std::string out;
  };
  const std::vector<row> rows = {
      {"  https://a.example  ", "https://a.example"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xE2\x80\x82x\xE2\x80\xA9\xC2\x85", "x"},  // en space, paragraph separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xFF x", "\xFF x"},  // a broken sequence stops the trim
  };
  for (const auto& each : rows) {
    EXPECT_EQ(trimUnicodeSpace(each.in), each.out) << each.in;
  }
}

TEST(ConstantTimeEquals, NeedsTheSameLengthAndBytes) {
  const std::string token(64, 'a');
  EXPECT_TRUE(constantTimeEquals(token, token));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals(token, token.substr(0, 63)));
  EXPECT_FALSE(constantTimeEquals(token, token + "0"));
  EXPECT_FALSE(constantTimeEquals(token, ""));
  std::string last = token;
  last.back() = 'e';
  EXPECT_FALSE(constantTimeEquals(token, last));
  std::string first = token;
  first.front() = 'b';
  EXPECT_FALSE(constantTimeEquals(token, first));
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tormel::text
