#include "base/text.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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

// The cut keeps whole characters: a multibyte character that would cross
// the limit goes whole, and bytes that are no UTF-8 never make it back off
// further than a character could reach.
TEST(TextClipped, KeepsAtMostTheLimitOnACharacterBoundaryWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string a255(255, 'a');
  const std::string euro = "\xE2\x82\xAC";      // three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  struct row {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<row> rows = {
      {"empty", "", ""},
      {"short ASCII", "Post \"https://a.example/\"", "Post \"https://a.example/\""},
      {"exactly 256", std::string(256, 'x'), std::string(256, 'x')},
      {"257", std::string(257, 'x'), std::string(256, 'x') + ellipsis},
      {"100 kB", std::string(100000, 'x'), std::string(256, 'x') + ellipsis},
      {"a character ending at the limit", std::string(253, 'a') + euro + "b",
       std::string(253, 'a') + euro + ellipsis},
      {"a character across the limit by one", a255 + euro, a255 + ellipsis},
      {"a character across the limit by two", std::string(254, 'a') + euro + "b",
       std::string(254, 'a') + ellipsis},
      {"four bytes across the limit", std::string(253, 'a') + face,
       std::string(253, 'a') + ellipsis},
      {"exactly 256 of multibyte characters", std::string(252, 'a') + face,
       std::string(252, 'a') + face},
      {"continuation bytes only", std::string(300, '\x80'), std::string(256, '\x80') + ellipsis},
      {"a lead byte at the end of the kept part", a255 + "\xE2" + "xyz", a255 + "\xE2" + ellipsis},
      {"invalid bytes past ASCII", std::string(256, '\xFF') + "z",
       std::string(256, '\xFF') + ellipsis},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    const std::string out = clipped(each.in);
    EXPECT_EQ(out, each.out);
    EXPECT_LE(out.size(), kQuotedTextLimit + ellipsis.size());
  }
  EXPECT_EQ(clipped("abcdef", 3), "abc" + ellipsis);
  EXPECT_EQ(clipped("abcdef", 0), ellipsis);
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

// Two pages, the second one unreadable until a read of it faults; the fault
// handler then opens it and notes that it was touched.
class touchWatch {
 public:
  touchWatch() {
    pageSize_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* area =
        ::mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = area == MAP_FAILED ? nullptr : static_cast<char*>(area);
  }
  ~touchWatch() {
    if (base_ != nullptr) {
      ::munmap(base_, 2 * pageSize_);
    }
    ::sigaction(SIGSEGV, &previous_, nullptr);
  }
  touchWatch(const touchWatch&) = delete;
  touchWatch& operator=(const touchWatch&) = delete;

  bool ready() const { return base_ != nullptr; }
  // Where the watched page begins.
  char* boundary() const { return base_ + pageSize_; }

  // From now on a read of the second page is noted.
  void arm() {
    watched_ = boundary();
    watchedSize_ = pageSize_;
    touched_ = 0;
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &previous_);
    ::mprotect(watched_, watchedSize_, PROT_NONE);
  }
  bool touched() const { return touched_ != 0; }

 private:
  static void onFault(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    if (at >= watched_ && at < watched_ + watchedSize_) {
      touched_ = 1;
      ::mprotect(watched_, watchedSize_, PROT_READ | PROT_WRITE);
      return;
    }
    ::signal(SIGSEGV, SIG_DFL);  // any other fault is a real one
  }

  static inline char* watched_ = nullptr;
  static inline std::size_t watchedSize_ = 0;
  static inline volatile sig_atomic_t touched_ = 0;
  std::size_t pageSize_ = 0;
  char* base_ = nullptr;
  struct sigaction previous_ {};
};

// A comparison that stops at the first difference, as == does, never reads
// the bytes after it; this one must, or its time tells where a guess failed.
TEST(ConstantTimeEquals, ReadsEveryByteAfterTheFirstDifference) {
  touchWatch watch;
  ASSERT_TRUE(watch.ready());
  // 4 KiB that differ from the guess in their first byte only; the second
  // half lies on the watched page, far beyond what a wide read of the
  // first bytes would take in.
  constexpr std::size_t kLength = 4096;
  char* secret = watch.boundary() - kLength / 2;
  std::memset(secret, 'x', kLength);
  std::string guess(kLength, 'x');
  guess.front() = 'y';
  const std::string_view stored(secret, kLength);
  watch.arm();
  EXPECT_FALSE(constantTimeEquals(guess, stored));
  EXPECT_TRUE(watch.touched());
}

}  // namespace
}  // namespace tormel::text
