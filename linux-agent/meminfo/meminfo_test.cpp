/*
 * Feeds meminfo text to parseMemInfo and checks the two byte counts or the exact error that comes
 * back. Tables of named cases drive parameterised tests of line syntax, Unicode separators and the
 * 64 KiB bound, with stringReader serving the text so that the machine plays no part. Small reader
 * classes then vary how the bytes arrive, in pieces or ending in an error, while a file, a pipe
 * and a directory exercise fdReader. The last tests read the real /proc/meminfo and need a system
 * that has it.
 */
#include "meminfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace tormel::meminfo {
namespace {

struct parseCase {
  // Also becomes the gtest name through caseName, so names must still differ after spaces and
  // punctuation have turned into underscores.
  const char* name;
  std::string input;
  // Either the two byte counts or the exact error text.
  memory want;
  // Empty means the parse must succeed and want is compared; otherwise want is ignored, which is
  // why error cases leave it as {}.
  std::string wantError;
};

// Smallest text with both keys, total first. The numbers are passed as strings so that a case can
// give a malformed one such as "12x" or one too large for 64 bits.
std::string ok(const char* total, const char* available) {
  return std::string("MemTotal: ") + total + " kB\nMemAvailable: " + available + " kB\n";
}

// The wanted lines give 16318756 * 1024 = 16710406144 and 9876543 * 1024 = 10113580032 bytes.
// MemFree shares the "Mem" prefix without being a wanted key, and the HugePages lines have no
// unit; the parser must pass over both.
const char* kTypical =
    "MemTotal:       16318756 kB\n"
    "MemFree:         1234567 kB\n"
    "MemAvailable:    9876543 kB\n"
    "Buffers:          345678 kB\n"
    "Cached:          5432100 kB\n"
    "SwapCached:            0 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2097148 kB\n"
    "HugePages_Total:       0\n"
    "HugePages_Free:        0\n"
    "Hugepagesize:       2048 kB\n"
    "DirectMap1G:    14680064 kB\n";

// A repeated key overwrites the earlier value, and total and available are compared only after the
// last line. So a total of 50 corrected to 100 passes with 80 available, while 100 followed by 50
// fails.
std::vector<parseCase> parseCases() {
  // Expected when the text has been gone through and a key is missing, the total is 0 or the total
  // is below the available count. A line with a wrong key, a wrong unit or too few fields is
  // skipped, which leaves its key missing.
  const std::string unavailable = kUnavailable;
  // Expected at the first line that has a wanted key, the unit kB and a number that is too large
  // or not plain digits; valid lines before or after it do not help. The unit is tested before the
  // number, so "12x MB" is a skipped line and not a bad value.
  const std::string bad = kBadValue;
  // The largest accepted count is 2^54 - 1 = 18014398509481983 kB, which is 18446744073709550592
  // bytes, or 2^64 - 1024. One kB more would make 2^64 and wrap to 0, so it has to be refused
  // before the multiplication.
  return {
      {"typical file", kTypical, {16710406144ULL, 10113580032ULL}, ""},
      {"available equals total", ok("2048", "2048"), {2048 * 1024, 2048 * 1024}, ""},
      {"available zero", ok("2048", "0"), {2048 * 1024, 0}, ""},
      {"total zero", ok("0", "0"), {}, unavailable},
      {"available above total", ok("100", "200"), {}, unavailable},
      {"available just above total", ok("100", "101"), {}, unavailable},
      {"largest value", ok("18014398509481983", "1"), {18446744073709550592ULL, 1024}, ""},
      {"largest value both",
       ok("18014398509481983", "18014398509481983"),
       {18446744073709550592ULL, 18446744073709550592ULL},
       ""},
      {"one past largest", ok("18014398509481984", "1"), {}, bad},
      {"far past largest", ok("99999999999999999999999999999999999999", "1"), {}, bad},
      // 2^64 and 2^64 * 10 + 1 would wrap a careless accumulator into a small number.
      {"wraps 64 bits", ok("18446744073709551616", "1"), {}, bad},
      {"wraps to small", ok("184467440737095516161", "1"), {}, bad},
      {"leading zeros", ok("0000000000000000000000000100", "007"), {100 * 1024, 7 * 1024}, ""},
      {"leading zeros above largest", ok("00018014398509481984", "1"), {}, bad},
      {"letters in number", ok("12x", "1"), {}, bad},
      {"negative", ok("-5", "1"), {}, bad},
      {"plus sign", ok("+5", "1"), {}, bad},
      {"separator", ok("1_000", "1"), {}, bad},
      {"decimal point", ok("1.5", "1"), {}, bad},
      {"hex", ok("0x10", "1"), {}, bad},
      {"bad available", ok("100", "9a"), {}, bad},
      {"bad value wins over later valid lines",
       "MemTotal: 12x kB\nMemTotal: 100 kB\nMemAvailable: 1 kB\n",
       {},
       bad},
      {"bad value after a valid pair", ok("100", "1") + "MemAvailable: -1 kB\n", {}, bad},
      {"no unit", "MemTotal: 100\nMemAvailable: 1 kB\n", {}, unavailable},
      {"no unit with bad number", "MemTotal: 12x\nMemAvailable: 1 kB\n", {}, unavailable},
      {"unit KB", "MemTotal: 100 KB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"unit MB", "MemTotal: 100 MB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"unit kb", "MemTotal: 100 kb\nMemAvailable: 1 kB\n", {}, unavailable},
      {"unit MB with bad number", "MemTotal: 12x MB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"unit glued to number", "MemTotal: 100kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"unit in fourth field", "MemTotal: 100 x kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"fields after the unit ignored",
       "MemTotal: 100 kB extra 12x\nMemAvailable: 1 kB\n",
       {100 * 1024, 1024},
       ""},
      {"bad numbers of other keys",
       "MemFree: 12x kB\nSwapTotal: -5 kB\n" + ok("100", "1"),
       {100 * 1024, 1024},
       ""},
      {"lower-case key", "memtotal: 100 kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"upper-case key", "MEMTOTAL: 100 kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"key without colon", "MemTotal 100 kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"key without colon and bad number",
       "MemTotal 12x kB\nMemAvailable: 1 kB\n",
       {},
       unavailable},
      {"colon set apart", "MemTotal : 100 kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"key prefix", "XMemTotal: 100 kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"key prefix Mem", "MemMemTotal: 100 kB\nMemAvailable: 1 kB\n", {}, unavailable},
      {"key in a later field",
       "Mem MemTotal: 12x kB\nNote: MemAvailable: -1 kB\n" + ok("100", "1"),
       {100 * 1024, 1024},
       ""},
      {"both keys on one line", "MemTotal: 100 kB MemAvailable: 1 kB\n", {}, unavailable},
      {"second key of a line ignored",
       "MemAvailable: 5 kB MemTotal: 1 kB\nMemTotal: 100 kB\n",
       {100 * 1024, 5 * 1024},
       ""},
      {"key in the last line without line feed",
       "MemFree: 1 kB\nMemAvailable: 1 kB\nMemTotal: 100 kB",
       {100 * 1024, 1024},
       ""},
      {"available key only", "MemAvailable: 1 kB\n", {}, unavailable},
      {"total key only", "MemTotal: 100 kB\n", {}, unavailable},
      {"later total counts",
       "MemTotal: 50 kB\nMemAvailable: 80 kB\nMemTotal: 100 kB\n",
       {100 * 1024, 80 * 1024},
       ""},
      {"later total used in comparison",
       "MemTotal: 100 kB\nMemAvailable: 80 kB\nMemTotal: 50 kB\n",
       {},
       unavailable},
      {"later available counts",
       ok("100", "200") + "MemAvailable: 20 kB\n",
       {100 * 1024, 20 * 1024},
       ""},
      {"carriage returns", "MemTotal: 100 kB\r\nMemAvailable: 1 kB\r\n", {100 * 1024, 1024}, ""},
      {"carriage return before unit",
       "MemTotal: 100\rkB\nMemAvailable: 1 kB\n",
       {100 * 1024, 1024},
       ""},
      {"no final line feed", "MemTotal: 100 kB\nMemAvailable: 1 kB", {100 * 1024, 1024}, ""},
      {"leading and trailing space",
       "  \tMemTotal:\t\t100   kB \t \n   MemAvailable: 1 kB   ",
       {100 * 1024, 1024},
       ""},
      {"blank lines",
       "\n\n\nMemTotal: 100 kB\n\n \n\t\nMemAvailable: 1 kB\n\n",
       {100 * 1024, 1024},
       ""},
      {"empty input", "", {}, unavailable},
      {"only line feeds", "\n\n\n", {}, unavailable},
      {"key alone", "MemTotal:\nMemAvailable:\n", {}, unavailable},
      {"nul byte inside number",
       std::string("MemTotal: 1") + '\0' + "0 kB\nMemAvailable: 1 kB\n",
       {},
       bad},
  };
}

class ParseTest : public ::testing::TestWithParam<parseCase> {};

TEST_P(ParseTest, Parses) {
  const parseCase& c = GetParam();
  // The reader keeps only a view of the input. The string belongs to the test parameter, which
  // outlives this function.
  stringReader source(c.input);
  auto got = parseMemInfo(source);
  if (c.wantError.empty()) {
    // ASSERT rather than EXPECT, because the lines below read a value that a failed result does
    // not hold.
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->total, c.want.total);
    EXPECT_EQ(got->available, c.want.available);
  } else {
    // The message is built only when the assertion fails, which is when got does hold a value to
    // print.
    ASSERT_FALSE(got.ok()) << "total " << got->total << " available " << got->available;
    EXPECT_EQ(got.error().text, c.wantError);
  }
}

// Test names from the cases' own names, reduced to what gtest allows.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    // The cast keeps a byte above 0x7F from reaching isalnum as a negative number, which is
    // undefined behaviour. "total zero" becomes "total_zero".
    name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  }
  return name;
}

// With caseName a failure is reported as Lines/ParseTest.Parses/total_zero and not under a bare
// index.
INSTANTIATE_TEST_SUITE_P(Lines, ParseTest, ::testing::ValuesIn(parseCases()), caseName<parseCase>);

// White space as Unicode defines it separates fields; look-alikes and broken
// UTF-8 do not.
struct spaceCase {
  const char* name;
  // A std::string and not a C string, since one of the cases is a single NUL byte, at which a C
  // string would end.
  std::string separator;
  bool separates;
};

class SpaceTest : public ::testing::TestWithParam<spaceCase> {};

TEST_P(SpaceTest, SeparatesFieldsOrNot) {
  const spaceCase& c = GetParam();
  // The separator stands between every pair of fields; a non-separator glues
  // the key to the number, so the key is no longer recognised.
  std::string input = "MemTotal:" + c.separator + "100" + c.separator + "kB\n" +
                      "MemAvailable:" + c.separator + "1" + c.separator + "kB\n";
  stringReader source(input);
  auto got = parseMemInfo(source);
  if (c.separates) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, (memory{100 * 1024, 1024}));
  } else {
    ASSERT_FALSE(got.ok());
    // A glued line is one single field, so it is skipped and both keys end up missing. kBadValue
    // here would mean that the key had been split off after all.
    EXPECT_EQ(got.error().text, kUnavailable);
  }
}

// The separators marked false are characters without the Unicode White_Space property, control
// bytes such as NUL and 0x1C, and malformed UTF-8: lone continuation bytes, cut sequences and
// overlong forms. 0x85 and 0xA0 separate only in their two-byte encoding, not as single bytes. The
// two run cases show that several separators in a row count as one split and yield no empty field.
INSTANTIATE_TEST_SUITE_P(
    Unicode, SpaceTest,
    ::testing::Values(
        spaceCase{"space", " ", true}, spaceCase{"tab", "\t", true},
        spaceCase{"vertical_tab", "\v", true}, spaceCase{"form_feed", "\f", true},
        spaceCase{"carriage_return", "\r", true}, spaceCase{"mixed_run", " \t\v\f\r ", true},
        spaceCase{"next_line_U0085", "\xC2\x85", true},
        spaceCase{"no_break_space_U00A0", "\xC2\xA0", true},
        spaceCase{"ogham_space_U1680", "\xE1\x9A\x80", true},
        spaceCase{"en_quad_U2000", "\xE2\x80\x80", true},
        spaceCase{"em_space_U2003", "\xE2\x80\x83", true},
        spaceCase{"hair_space_U200A", "\xE2\x80\x8A", true},
        spaceCase{"line_separator_U2028", "\xE2\x80\xA8", true},
        spaceCase{"paragraph_separator_U2029", "\xE2\x80\xA9", true},
        spaceCase{"narrow_no_break_U202F", "\xE2\x80\xAF", true},
        spaceCase{"math_space_U205F", "\xE2\x81\x9F", true},
        spaceCase{"ideographic_space_U3000", "\xE3\x80\x80", true},
        spaceCase{"unicode_run", "\xC2\xA0 \xE3\x80\x80\t\xE2\x80\xA8", true},
        spaceCase{"zero_width_space_U200B", "\xE2\x80\x8B", false},
        spaceCase{"mongolian_vowel_separator_U180E", "\xE1\xA0\x8E", false},
        spaceCase{"byte_order_mark_UFEFF", "\xEF\xBB\xBF", false},
        spaceCase{"nul", std::string(1, '\0'), false},
        spaceCase{"file_separator_x1C", "\x1C", false}, spaceCase{"lone_byte_x85", "\x85", false},
        spaceCase{"lone_byte_xA0", "\xA0", false}, spaceCase{"truncated_U00A0", "\xC2", false},
        spaceCase{"truncated_U3000", "\xE3\x80", false},
        spaceCase{"overlong_space", "\xC0\xA0", false},
        spaceCase{"overlong_U00A0", "\xE0\x82\xA0", false},
        spaceCase{"U2000_missing_lead", "\x80\x80", false}),
    caseName<spaceCase>);

// A stray lead byte right before a real space belongs to the field; the
// space after it still separates, so the number field carries the stray
// byte and is refused.
TEST(SpaceTest, StrayByteBeforeSpaceStaysInTheField) {
  // Each stray is the start of a sequence that is never completed. With "\xE3" before
  // "\xE3\x80\x80" the scan must step over just one byte and then still recognise the whole U+3000
  // that follows.
  struct {
    const char* stray;
    const char* space;
  } cases[] = {
      {"\xE2", "\xC2\xA0"},         {"\xE3", "\xE3\x80\x80"}, {"\xC2", "\xC2\x85"},
      {"\xE2\x80", "\xE2\x80\xA8"}, {"\xE1", "\xE1\x9A\x80"},
  };
  for (const auto& c : cases) {
    // The total line is sound, so an error can only come from the second line, whose fields are
    // the key, "1" with the stray byte, and "kB".
    std::string input =
        std::string("MemTotal: 100 kB\nMemAvailable: 1") + c.stray + c.space + "kB\n";
    stringReader source(input);
    auto got = parseMemInfo(source);
    ASSERT_FALSE(got.ok()) << input;
    // This error proves that the space was seen. Had it been missed, the line would have two
    // fields and be skipped, and the result would be kUnavailable.
    EXPECT_EQ(got.error().text, kBadValue) << input;
  }
}

// Only the first 64 KiB count: what starts at or after byte 65536 is never
// seen, and a line cut by the bound is judged as cut.
std::string padTo(std::size_t length) {
  // Lines of another key, each 32 bytes, then one filler line to the exact length.
  std::string text;
  const std::string line = "Filler:        1234567890123 kB\n";
  while (text.size() + line.size() <= length) {
    text += line;
  }
  // At least one byte is missing here, so the subtraction cannot wrap. For a length of 1000, 31
  // lines make 992 bytes, and seven x and a line feed fill the other 8.
  if (text.size() < length) {
    text += std::string(length - text.size() - 1, 'x') + "\n";
  }
  // Ends with a line feed unless length is 0, so text appended to it starts on a line of its own.
  return text;
}

struct boundCase {
  const char* name;
  std::string input;
  memory want;
  // Empty for success, as in parseCase.
  std::string wantError;
};

std::vector<boundCase> boundCases() {
  const std::string unavailable = kUnavailable;
  const std::string head = "MemTotal: 2000 kB\n";
  // The head is 18 bytes long, so 65518 bytes of filler bring the text to exactly 65536. Whatever
  // is appended starts at the first byte that is not read.
  std::string atBound = head + padTo(65536 - head.size());
  std::string availableLine = "MemAvailable: 5 kB\n";
  // The available line ends exactly at the bound, its line feed cut off.
  std::string endsAtBound = head + padTo(65536 - head.size() - availableLine.size() + 1);
  // One byte less filler than endsAtBound, so the available line fits with its line feed. The
  // "MemTotal: 1 kB" that the case appends lies beyond the bound; if it were read, a total of 1
  // below 5 available would fail the parse.
  std::string beforeBound = head + padTo(65536 - head.size() - availableLine.size());
  // The available line has 19 bytes and together with the head 37, the two plain numbers used
  // below. Each extra byte of filler pushes one byte of the line out of reach: with + 2, only 17
  // of the 19 are read.
  return {
      {"line starting at the bound", atBound + availableLine, {}, unavailable},
      {"line starting after the bound", atBound + "\n" + availableLine, {}, unavailable},
      {"line ending just before the bound",
       beforeBound + availableLine + "MemTotal: 1 kB\n",
       {2000 * 1024, 5 * 1024},
       ""},
      {"line cut before its line feed", endsAtBound + availableLine, {2000 * 1024, 5 * 1024}, ""},
      // "MemAvailable: 5 k" then the bound: the unit is no longer "kB".
      {"line cut inside the unit",
       head + padTo(65536 - head.size() - availableLine.size() + 2) + availableLine,
       {},
       unavailable},
      // "MemTotal: 1000" then the bound: no unit, so the earlier total stands.
      {"later total cut before the unit",
       head + "MemAvailable: 5 kB\n" +
           padTo(65536 - head.size() - 19 - std::string("MemTotal: 1000").size()) +
           "MemTotal: 1000 kB\n",
       {2000 * 1024, 5 * 1024},
       ""},
      // A bad value beyond the bound is never looked at.
      {"bad value after the bound",
       head + "MemAvailable: 5 kB\n" + padTo(65536 - 37) + "MemTotal: 12x kB\n",
       {2000 * 1024, 5 * 1024},
       ""},
      {"megabytes of input",
       head + "MemAvailable: 5 kB\n" + std::string(4 << 20, 'z'),
       {2000 * 1024, 5 * 1024},
       ""},
  };
}

class BoundTest : public ::testing::TestWithParam<boundCase> {};

TEST_P(BoundTest, ReadsAtMost64KiB) {
  const boundCase& c = GetParam();
  stringReader source(c.input);
  auto got = parseMemInfo(source);
  if (c.wantError.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.wantError);
  }
}

INSTANTIATE_TEST_SUITE_P(Limit, BoundTest, ::testing::ValuesIn(boundCases()), caseName<boundCase>);

// The bound cases place their lines to the byte, so a padTo that was off by one would make them
// test another cut. 64 and 65536 are whole numbers of lines, while 1000 and 65535 leave 8 and 31
// bytes for the last filler line.
TEST(BoundTest, FixtureLengthsAreExact) {
  EXPECT_EQ(padTo(1000).size(), 1000u);
  EXPECT_EQ(padTo(65536).size(), 65536u);
  EXPECT_EQ(padTo(65535).size(), 65535u);
  EXPECT_EQ(padTo(64).size(), 64u);
}

// A source that hands out bytes in small pieces and counts what is asked.
class trickleReader : public reader {
 public:
  // piece must be above 0, since a read that returns 0 bytes means the end of the text to
  // parseMemInfo.
  trickleReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    ++calls;
    requested += buffer.size();
    // offset_ never passes the end of the text, because n is at most what is left, so the
    // subtraction cannot wrap. Once nothing is left n is 0, which signals the end.
    std::size_t n = std::min({buffer.size(), piece_, text_.size() - offset_});
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    delivered += n;
    return n;
  }
  // Counts each call, including one that returns 0 at the end.
  std::size_t calls = 0;
  std::size_t requested = 0;
  std::size_t delivered = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

TEST(ReadTest, ShortReadsAreJoined) {
  // Pieces of three bytes cut through keys and numbers, so the values come out right only if the
  // pieces are joined before lines are looked for.
  trickleReader source(kTypical, 3);
  auto got = parseMemInfo(source);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, (memory{16710406144ULL, 10113580032ULL}));
  // The whole text was taken, so a read shorter than the buffer was not mistaken for the end.
  EXPECT_EQ(source.delivered, std::string(kTypical).size());
}

TEST(ReadTest, NeverAsksBeyondTheBound) {
  // 65 reads of 1000 bytes make 65000. The 66th is offered only the 536 bytes of room left, and
  // that brings the sum to 65536.
  trickleReader source(ok("100", "1") + std::string(200000, 'y'), 1000);
  auto got = parseMemInfo(source);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(source.delivered, 65536u);
  // Once the bound is reached the source is not asked again.
  EXPECT_EQ(source.calls, 66u);
}

// Fails after handing out some text.
class failingReader : public reader {
 public:
  explicit failingReader(std::string first) : first_(std::move(first)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // The error takes the place of the 0 that would mark the end, so it comes only after the text
    // has been handed out; with an empty text the first read fails.
    if (!first_.empty()) {
      std::size_t n = std::min(buffer.size(), first_.size());
      std::memcpy(buffer.data(), first_.data(), n);
      first_.erase(0, n);
      return n;
    }
    return makeError("read /proc/meminfo: input/output error");
  }

 private:
  std::string first_;
};

TEST(ReadTest, ReadErrorIsReturnedUnchanged) {
  // Nothing, a complete valid text and a bad number before the error all give the same result: the
  // parser reads to the end before it looks at any line, so the read error comes first.
  for (const std::string& before :
       {std::string(), ok("100", "1"), std::string("MemTotal: 12x kB\n")}) {
    failingReader source(before);
    auto got = parseMemInfo(source);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "read /proc/meminfo: input/output error") << before;
  }
}

TEST(StringReaderTest, HandsOutTextInPiecesThenEnd) {
  stringReader source("abcdef");
  // Four bytes for a text of six: the reads return 4, 2 and then 0.
  char buffer[4];
  auto first = source.read(buffer);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buffer, *first), "abcd");
  auto second = source.read(buffer);
  ASSERT_TRUE(second.ok());
  // The count is needed because read() writes no terminating NUL. After this read the last two
  // bytes of the buffer still hold "cd" from the first.
  EXPECT_EQ(std::string(buffer, *second), "ef");
  auto end = source.read(buffer);
  // The end of the text is a successful read of 0 bytes, not an error.
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(FdReaderTest, ReadsAFile) {
  testing::tempDir dir;
  testing::writeFile(dir / "meminfo", kTypical);
  int fd = ::open((dir / "meminfo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fdReader source(fd, dir / "meminfo");
  auto got = parseMemInfo(source);
  ::close(fd);
  // Checked after the close, because a failed ASSERT leaves the test at once and would leave the
  // descriptor open.
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, (memory{16710406144ULL, 10113580032ULL}));
}

TEST(FdReaderTest, ReadsAPipeWrittenInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string text = ok("300", "200");
  // Small enough to sit in the pipe buffer before anything is read.
  for (char c : text) {
    ASSERT_EQ(::write(fds[1], &c, 1), 1);
  }
  ::close(fds[1]);
  // The write end has to be closed by now. While it is open, a read of the drained pipe blocks
  // instead of returning 0, and the parse would never finish.
  fdReader source(fds[0], "pipe");
  auto got = parseMemInfo(source);
  ::close(fds[0]);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, (memory{300 * 1024, 200 * 1024}));
}

TEST(FdReaderTest, ReadErrorNamesTheSource) {
  testing::tempDir dir;
  // Reading a directory fails with EISDIR.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name only goes into the error text. It differs from what the descriptor refers to, so the
  // message shows that it comes from the constructor argument.
  fdReader source(fd, "/proc/meminfo");
  auto got = parseMemInfo(source);
  ::close(fd);
  ASSERT_FALSE(got.ok());
  // The reason is taken from strerror so that the test does not depend on the C library's wording.
  EXPECT_EQ(got.error().text, std::string("read /proc/meminfo: ") + std::strerror(EISDIR));
}

TEST(PhysicalRAMTest, ReadsThisMachine) {
  auto got = physicalRAM();
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_GT(got->total, 0u);
  EXPECT_LE(got->available, got->total);
  // Both figures are kB counts multiplied by 1024, so a remainder would mean that the conversion
  // was left out or done wrongly.
  EXPECT_EQ(got->total % 1024, 0u);
  EXPECT_EQ(got->available % 1024, 0u);
  // The same figure as the file states it.
  std::string text = testing::readFile("/proc/meminfo");
  auto at = text.find("MemTotal:");
  ASSERT_NE(at, std::string::npos);
  unsigned long long kilobytes = 0;
  // A space in the sscanf format matches any run of blanks, so the kernel's padding before the
  // number does not matter.
  ASSERT_EQ(std::sscanf(text.c_str() + at, "MemTotal: %llu kB", &kilobytes), 1);
  // Only the total is compared with this second reading, since the available memory can change
  // between the two.
  EXPECT_EQ(got->total, std::uint64_t{kilobytes} * 1024);
}

// The file stays open from the first reading on, and later readings open
// nothing more and read it afresh from its start.
TEST(PhysicalRAMTest, KeepsOneDescriptor) {
  // Called once before counting, so that the descriptor kept by physicalRAM is already part of the
  // baseline, even when this test runs alone.
  ASSERT_TRUE(physicalRAM().ok());
  std::size_t before = tormel::testing::openDescriptorCount();
  for (int i = 0; i < 50; ++i) {
    auto got = physicalRAM();
    ASSERT_TRUE(got.ok()) << got.error().text;
  }
  // One descriptor left open per call would raise the count by 50.
  EXPECT_EQ(tormel::testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace tormel::meminfo
