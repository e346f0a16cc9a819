#include "localstate/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "testsupport.h"

namespace tormel::localstate {
namespace {

using tormel::testing::fileMode;
using tormel::testing::tempDir;
using tormel::testing::writeFile;

TEST(ReadWholeFile, ReadsEveryByte) {
  tempDir tmp;
  std::string big;
  for (int i = 0; i < 100000; ++i) {
    big.push_back(static_cast<char>(i * 7 % 256));
  }
  const std::string cases[] = {"", "x", std::string("a\0b\n", 4), big,
                               std::string(kMaxFileBytes, '{')};
  for (const std::string& text : cases) {
    writeFile(tmp / "f", text);
    Result<std::string> read = readWholeFile(tmp / "f");
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(*read, text);
  }
}

TEST(ReadWholeFile, ReadsFilesThatReportNoSize) {
  Result<std::string> read = readWholeFile("/proc/self/status");
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_NE(read->find("Name:"), std::string::npos);
}

TEST(ReadWholeFile, FailuresNameThePathAndKeepTheErrno) {
  tempDir tmp;
  writeFile(tmp / "file", "x");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string text;
    int err;
  };
  const Case cases[] = {
      {tmp / "missing", "open " + (tmp / "missing") + ": No such file or directory", ENOENT},
      {tmp / "file/below", "open " + (tmp / "file/below") + ": Not a directory", ENOTDIR},
      {tmp / "dir", "read " + (tmp / "dir") + ": Is a directory", EISDIR},
  };
  for (const Case& c : cases) {
    Result<std::string> read = readWholeFile(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().text, c.text);
    EXPECT_EQ(read.error().code, c.err) << c.path;
  }
}

// Reads path on a thread of its own. Should the read hang (on a FIFO
// without a writer), a writer comes and goes after a bound so that the test
// ends, and the answer is none.
std::optional<Result<std::string>> readOrRescue(const std::string& path) {
  auto read = std::async(std::launch::async, [&] { return readWholeFile(path); });
  if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    return read.get();
  }
  int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (writer >= 0) {
    ::close(writer);
  }
  read.wait();
  return std::nullopt;
}

// Files that are not regular, or larger than the limit, are refused with
// the path, at once: a FIFO is not waited on, a huge file not taken whole.
TEST(ReadWholeFile, RefusesWhatIsNotASmallRegularFile) {
  tempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  writeFile(tmp / "over", std::string(kMaxFileBytes + 1, ' '));
  writeFile(tmp / "huge", "");
  ASSERT_EQ(::truncate((tmp / "huge").c_str(), off_t{300} << 20), 0);
  struct Case {
    std::string path;
    std::string text;
    int err;
  };
  const Case cases[] = {
      {tmp / "fifo", "read " + (tmp / "fifo") + ": not a regular file", EINVAL},
      {"/dev/null", "read /dev/null: not a regular file", EINVAL},
      {tmp / "over", "read " + (tmp / "over") + ": file too large (over 1 MiB)", EFBIG},
      {tmp / "huge", "read " + (tmp / "huge") + ": file too large (over 1 MiB)", EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<Result<std::string>> read = readOrRescue(c.path);
    ASSERT_TRUE(read.has_value()) << "the read waited";
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error().text, c.text);
    EXPECT_EQ(read->error().code, c.err);
  }
}

TEST(ReadWholeFile, UnreadableFile) {
  // As root too: only the permission bits decide.
  tormel::testing::withoutPermissionOverride asAnyUser;
  ASSERT_TRUE(asAnyUser.ok());
  tempDir tmp;
  writeFile(tmp / "secret", "x", 0000);
  Result<std::string> read = readWholeFile(tmp / "secret");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "open " + (tmp / "secret") + ": Permission denied");
  EXPECT_EQ(read.error().code, EACCES);
}

TEST(MakeDirectories, CreatesMissingParentsPrivatelyAndLeavesExistingOnes) {
  tempDir root;
  ::mkdir((root / "kept").c_str(), 0755);
  ASSERT_TRUE(makeDirectories(root / "kept/a/b").ok());
  ASSERT_TRUE(makeDirectories(root / "kept/a/b/").ok());  // again: nothing to do
  EXPECT_EQ(fileMode(root / "kept"), 0755);
  // Modes before the umask: 0700 at most.
  EXPECT_EQ(fileMode(root / "kept/a") & ~0700, 0);
  EXPECT_EQ(fileMode(root / "kept/a/b") & ~0700, 0);
  EXPECT_NE(fileMode(root / "kept/a/b"), -1);

  writeFile(root / "file", "x");
  auto failed = makeDirectories(root / "file/sub");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().text, ::testing::HasSubstr(root / "file"));
}

}  // namespace
}  // namespace tormel::localstate
