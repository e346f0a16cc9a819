/*
 * Runs atomicJSON against real files in temporary directories and compares the text, permission
 * bits and directory entries left behind. The cases share one sample value with its expected text,
 * and a helper that lists leftover temporary files. Failures are provoked at successive stages of
 * the write: making the directory, opening the temporary file, writing it and renaming it.
 * Process-wide state such as the umask, working directory and size limit is changed only around
 * the call under test. The last case runs two writers against a reader.
 */
#include "localstate/atomic_json.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace tormel::localstate {
namespace {

using tormel::testing::fileExists;
using tormel::testing::fileMode;
using tormel::testing::listDir;
using tormel::testing::readFile;
using tormel::testing::scopedUmask;
using tormel::testing::tempDir;
using tormel::testing::writeFile;

// Matches names by the prefix atomicText gives its temporary files, so the two must change
// together. With a different prefix there, the checks for an empty list would pass whatever was
// left behind.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : listDir(dir)) {
    if (name.rfind(".ram-tormel-", 0) == 0) {
      found.push_back(name);
    }
  }
  return found;
}

json sample() {
  json value;
  // The endpoint carries <, & and > so that escaping shows in the output.
  value["device_id"] = "00112233445566778899aabbccddeeff";
  value["endpoint"] = "https://h.example/r?<&>";
  value["enabled"] = false;
  value["start_with_linux"] = true;
  return value;
}

const char* const kSampleText =
    "{\n"
    "  \"device_id\": \"00112233445566778899aabbccddeeff\",\n"
    "  \"endpoint\": \"https://h.example/r?\\u003c\\u0026\\u003e\",\n"
    "  \"enabled\": false,\n"
    "  \"start_with_linux\": true\n"
    "}";

TEST(AtomicJSON, WritesTheIndentedLayoutExactly) {
  tempDir tmp;
  const std::string target = tmp / "settings.json";
  ASSERT_TRUE(atomicJSON(target, sample()).ok());
  EXPECT_EQ(readFile(target), kSampleText);
  EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
}

TEST(AtomicJSON, FileModeIsExactlyOwnerReadWriteWhateverTheMask) {
  // Of these masks only 0777 takes bits from the requested 0600: the file is created with mode 0
  // and gets its mode from the later changeMode. Writing still works, because the descriptor was
  // opened before.
  for (mode_t mask : {0000, 0022, 0077, 0177, 0777}) {
    tempDir tmp;
    const std::string target = tmp / "f.json";
    {
      scopedUmask scoped(mask);
      Status status = atomicJSON(target, sample());
      ASSERT_TRUE(status.ok()) << status.error().text;
    }
    EXPECT_EQ(fileMode(target), 0600) << "umask " << std::oct << mask;
  }
}

TEST(AtomicJSON, ReplacingAFileGivesItTheNewModeAndContent) {
  tempDir tmp;
  const std::string target = tmp / "f.json";
  // The longer old text would leave a tail behind "{}" if the file were overwritten in place
  // without truncation.
  writeFile(target, "old content that is longer than the new one .........................", 0644);
  ASSERT_TRUE(atomicJSON(target, json::object()).ok());
  EXPECT_EQ(readFile(target), "{}");
  EXPECT_EQ(fileMode(target), 0600);
  EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
}

TEST(AtomicJSON, CreatesMissingDirectoriesWithOwnerOnlyMode) {
  // None of these masks removes an owner bit, so 0700 is expected under each.
  for (mode_t mask : {0022, 0077, 0027}) {
    tempDir tmp;
    const std::string target = tmp / "a/b/c/f.json";
    {
      scopedUmask scoped(mask);
      Status status = atomicJSON(target, sample());
      ASSERT_TRUE(status.ok()) << status.error().text;
    }
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
      EXPECT_EQ(fileMode(tmp / dir), 0700) << dir << " under umask " << std::oct << mask;
    }
    EXPECT_EQ(readFile(target), kSampleText);
  }
}

TEST(AtomicJSON, ExistingDirectoriesAreLeftAlone) {
  tempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0755), 0);
  // The umask can reduce the mode given to mkdir, for example to 0700 under 0077, so it is set
  // again here.
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0755), 0);
  ASSERT_TRUE(atomicJSON(tmp / "open/f.json", sample()).ok());
  EXPECT_EQ(fileMode(tmp / "open"), 0755);
  // A symbolic link to a directory is a directory here.
  ASSERT_EQ(::symlink((tmp / "open").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(atomicJSON(tmp / "link/g.json", sample()).ok());
  EXPECT_EQ(readFile(tmp / "open/g.json"), kSampleText);
}

TEST(AtomicJSON, TargetWithoutDirectoryPartGoesToTheWorkingDirectory) {
  tempDir tmp;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  Status status = atomicJSON("plain.json", sample());
  // Restored before the status is asserted, since a failing ASSERT leaves the function and later
  // tests would run in the wrong directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(readFile(tmp / "plain.json"), kSampleText);
  EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
}

TEST(AtomicJSON, DirectoryThatCannotBeCreated) {
  struct Case {
    const char* target;
    const char* failing;  // the element named in the error
  };
  // The error names the first element that is not a directory, not the deepest one: "file/sub/dir"
  // stops at "file", while "d/file/x" gets past "d".
  const Case cases[] = {
      {"file/f.json", "file"},
      {"file/sub/dir/f.json", "file"},
      {"d/file/x/f.json", "d/file"},
  };
  for (const Case& c : cases) {
    tempDir tmp;
    writeFile(tmp / "file", "I am a file");
    writeFile(tmp / "d/file", "so am I");
    Status status = atomicJSON(tmp / c.target, sample());
    ASSERT_FALSE(status.ok()) << c.target;
    EXPECT_EQ(status.error().text, "mkdir " + (tmp / c.failing) + ": Not a directory");
    EXPECT_EQ(readFile(tmp / "file"), "I am a file");
    EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
    EXPECT_TRUE(temporaryFiles(tmp / "d").empty());
  }
}

TEST(AtomicJSON, DirectoryNotWritable) {
  // As root too: only the permission bits decide.
  tormel::testing::withoutPermissionOverride asAnyUser;
  ASSERT_TRUE(asAnyUser.ok());
  tempDir tmp;
  const std::string dir = tmp / "ro";
  writeFile(dir + "/f.json", "previous");
  // Mode 0500 still allows lookup but no new entries, so the call fails at opening the temporary
  // file.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  Status status = atomicJSON(dir + "/f.json", sample());
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(status.ok());
  const std::string& text = status.error().text;
  // The number in the name is random, so only the text around it can be compared.
  const std::string prefix = "open " + dir + "/.ram-tormel-";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_TRUE(text.ends_with(": Permission denied")) << text;
  EXPECT_EQ(readFile(dir + "/f.json"), "previous");
  EXPECT_TRUE(temporaryFiles(dir).empty());
}

TEST(AtomicJSON, RenameOntoADirectoryFailsAndLeavesEverythingInPlace) {
  // A file cannot replace a directory, even an empty one. The temporary file is complete by then,
  // so this exercises the unlink after a failed rename.
  for (bool empty : {true, false}) {
    tempDir tmp;
    const std::string target = tmp / "f.json";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    if (!empty) {
      writeFile(target + "/inside", "kept");
    }
    Status status = atomicJSON(target, sample());
    ASSERT_FALSE(status.ok());
    const std::string& text = status.error().text;
    const std::string prefix = "rename " + tmp.path() + "/.ram-tormel-";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_TRUE(text.ends_with(" " + target + ": Is a directory")) << text;
    EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
    if (!empty) {
      EXPECT_EQ(readFile(target + "/inside"), "kept");
    }
  }
}

TEST(AtomicJSON, FailedWriteKeepsThePreviousFileWhole) {
  tempDir tmp;
  const std::string target = tmp / "f.json";
  writeFile(target, "previous", 0600);
  // A file size limit makes the write itself fail, for root too.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. The sample text is
  // well over 16 bytes.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status status = atomicJSON(target, sample());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(status.ok());
  const std::string& text = status.error().text;
  const std::string prefix = "write " + tmp.path() + "/.ram-tormel-";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_TRUE(text.ends_with(": File too large")) << text;
  EXPECT_EQ(readFile(target), "previous");
  EXPECT_EQ(fileMode(target), 0600);
  EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
}

TEST(AtomicJSON, ConcurrentWritersNeverShowAMixture) {
  tempDir tmp;
  const std::string target = tmp / "f.json";
  json first;
  // Different letters and lengths make a truncated or mixed file equal to neither text.
  first["who"] = std::string(3000, 'a');
  json second;
  second["who"] = std::string(5000, 'b');
  const std::string firstText = encodeJSON(first, jsonLayout::indented);
  const std::string secondText = encodeJSON(second, jsonLayout::indented);
  // The target exists before the threads start, so the reader has a whole text to find from its
  // first read.
  ASSERT_TRUE(atomicJSON(target, first).ok());

  // The writers go on until the reader has read 400 times, and the reader
  // until both writers have stopped, so the reads fall among the writes.
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::atomic<int> writersDone{0};
  auto writer = [&](const json& value) {
    // A writer with 200 rounds done carries on while reads stand at 399. A failed write still
    // counts as a round, so failures cannot keep the loop from ending.
    for (int i = 0; i < 200 || reads.load() < 400; ++i) {
      if (!atomicJSON(target, value).ok()) {
        ++failures;
      }
    }
    ++writersDone;
  };
  // std::cref avoids copying the value into the thread; both values outlive the joins below.
  std::thread a(writer, std::cref(first));
  std::thread b(writer, std::cref(second));
  int mixtures = 0;
  bool sawSecond = false;
  while (writersDone.load() < 2) {
    const std::string seen = readFile(target);
    ++reads;
    sawSecond = sawSecond || seen == secondText;
    if (seen != firstText && seen != secondText) {
      ++mixtures;
    }
  }
  // Both joins come before the assertions, because destroying a joinable thread terminates the
  // process.
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(reads.load(), 400);
  // The file began as the first text: the reads saw the writers at work.
  EXPECT_TRUE(sawSecond);
  EXPECT_EQ(mixtures, 0);
  EXPECT_TRUE(temporaryFiles(tmp.path()).empty());
}

}  // namespace
}  // namespace tormel::localstate
