/*
 * Puts different things at trust.pem's place and checks both what readTrustFile makes of them and
 * the line trustLine shows. The fixture gives each test a fresh directory and the text of two
 * certificates, which the tests join, cut or pad into file contents. The last test drives one
 * trustWatch through a chain of changes and compares the shared pointers it returns to tell a new
 * reading from a kept one.
 */
#include "localstate/trust_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "localstate/files.h"
#include "localstate/paths.h"
#include "test_servers.h"
#include "testsupport.h"

namespace tormel::localstate {
namespace {

using tormel::testing::readFile;
using tormel::testing::tempDir;
using tormel::testing::writeFile;

// No account on a test machine has it.
constexpr uid_t kOtherUid = 64125;

// A configuration directory as the program makes it, and two certificates.
class TrustFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(configDir().c_str(), 0700), 0);
    auto made = testing::makeCertificates(home_.path(), {});
    ASSERT_TRUE(made);
    ca_ = readFile(made->caFile);
    server_ = readFile(made->certFile);
  }

  std::string configDir() const { return home_ / "ram-tormel"; }
  // Asked of pathsFor rather than spelled out, so the tests write where the path rules point; the
  // first test ties that to configDir().
  std::string path() const { return pathsFor("/unused", home_.path(), "").trustFile; }

  tempDir home_;
  std::string ca_;
  std::string server_;
};

TEST_F(TrustFile, ItsLocationIsInTheConfigurationDirectory) {
  EXPECT_EQ(path(), configDir() + "/trust.pem");
}

TEST_F(TrustFile, NoFileIsNoLineAndNoCertificates) {
  // The first two places fail with ENOENT, for the file and for its directories; the third has a
  // regular file as its parent, which gives ENOTDIR.
  const std::vector<std::string> places = {path(), home_ / "no/such/dir/trust.pem",
                                           home_ / "file/trust.pem"};
  writeFile(home_ / "file", "a file where a directory would be");
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const trustReading reading = readTrustFile(place);
    ASSERT_TRUE(reading) << reading.error().text;
    // The Result being good says only that nothing went wrong; the optional inside it says whether
    // there is a file.
    EXPECT_FALSE(*reading);
    EXPECT_EQ(trustLine(reading), "");
  }
}

TEST_F(TrustFile, CertificatesAreCountedInTheLine) {
  struct row {
    std::string text;
    std::size_t count;
    std::string line;
  };
  const std::vector<row> rows = {
      {ca_, 1, "Also trusting: " + path() + " (1 certificate)"},
      {"# the lab's CA and its server\n" + ca_ + server_, 2,
       "Also trusting: " + path() + " (2 certificates)"},
  };
  for (const row& r : rows) {
    writeFile(path(), r.text, 0600);
    const trustReading reading = readTrustFile(path());
    ASSERT_TRUE(reading) << reading.error().text;
    ASSERT_TRUE(*reading);
    EXPECT_EQ((*reading)->path, path());
    EXPECT_EQ((*reading)->count, r.count);
    EXPECT_EQ(trustLine(reading), r.line);
  }
  // Readable by others is the user's business: certificates are public.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  EXPECT_TRUE(readTrustFile(path()));
}

TEST_F(TrustFile, AFileThatCannotBeUsedGivesItsReasonInTheLine) {
  const std::string p = path();
  struct row {
    const char* name;
    // Returns void because the ASSERT macros in the lambdas leave by a plain return.
    std::function<void()> arrange;
    std::string reason;
    bool needsRoot = false;
  };
  // The link that leads nowhere is an error, not an absent file, because linkStatus looks at the
  // link itself and finds it. The FIFO has no writer, so an open that waits for one would hang
  // here. The large file passes kMaxFileBytes by the length of ca_, and half of ca_ keeps its
  // BEGIN line but loses its END.
  const std::vector<row> rows = {
      {"writable by others", [&] { writeFile(p, ca_, 0606); }, p + " is writable by other users"},
      {"writable by the group", [&] { writeFile(p, ca_, 0620); },
       p + " is writable by other users"},
      {"another account's",
       [&] {
         writeFile(p, ca_, 0600);
         ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
       },
       p + " is not owned by this user", true},
      {"a link to a file open to others",
       [&] {
         writeFile(home_ / "open.pem", ca_, 0666);
         ASSERT_EQ(::symlink((home_ / "open.pem").c_str(), p.c_str()), 0);
       },
       p + " is writable by other users"},
      {"a link that leads nowhere",
       [&] { ASSERT_EQ(::symlink((home_ / "gone.pem").c_str(), p.c_str()), 0); },
       "open " + p + ": No such file or directory"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "read " + p + ": Is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "read " + p + ": not a regular file"},
      {"too large", [&] { writeFile(p, ca_ + std::string(kMaxFileBytes, '#'), 0600); },
       "read " + p + ": file too large (over 1 MiB)"},
      {"no certificate", [&] { writeFile(p, "", 0600); }, p + ": no certificate in it"},
      {"a broken block", [&] { writeFile(p, ca_.substr(0, ca_.size() / 2), 0600); },
       p + ": line 1: BEGIN CERTIFICATE without its END"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a file to another account
    }
    // Rows leave a file, a link, a directory or a FIFO behind, and symlink, mkdir and mkfifo fail
    // on a name that exists. Removing a link spares its target. The results are ignored, as the
    // first row finds nothing to remove.
    std::remove(p.c_str());
    ::rmdir(p.c_str());
    r.arrange();
    const trustReading reading = readTrustFile(p);
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().text, r.reason);
    EXPECT_EQ(trustLine(reading), "Also trusting: " + r.reason);
  }
}

TEST_F(TrustFile, TheWatchReadsAgainOnlyWhenTheFileChanged) {
  trustWatch watch(path());
  // Folds a reading into one number: -1 for an error, 0 for no file, else the count of
  // certificates.
  auto countOf = [](const std::shared_ptr<const trustReading>& reading) -> int {
    if (!*reading) {
      return -1;
    }
    return **reading ? static_cast<int>((**reading)->count) : 0;
  };
  std::shared_ptr<const trustReading> before = watch.current();
  EXPECT_EQ(countOf(before), 0);

  struct step {
    const char* name;
    std::function<void()> change;  // nothing: the file stays as it is
    int count;                     // -1 for an error
  };
  const std::string p = path();
  // Each step starts from the state the one before it left, so their order matters: "closed again"
  // finds 2 because the chmod steps keep both certificates in the file. Every change alters the
  // file's presence, size, mode or inode, so the test does not depend on how finely the file
  // system records times.
  const std::vector<step> steps = {
      {"created", [&] { writeFile(p, ca_, 0600); }, 1},
      {"unchanged", nullptr, 1},
      {"rewritten in place", [&] { writeFile(p, ca_ + server_, 0600); }, 2},
      {"unchanged again", nullptr, 2},
      {"opened to others", [&] { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); }, -1},
      {"unchanged while broken", nullptr, -1},
      {"closed again", [&] { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, 2},
      {"replaced by a rename",
       [&] {
         // Both files exist until the rename, so the new one has an inode of its own.
         writeFile(p + ".new", server_, 0600);
         ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       1},
      {"removed", [&] { ASSERT_EQ(std::remove(p.c_str()), 0); }, 0},
      {"unchanged while absent", nullptr, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.change) {
      s.change();
    }
    std::shared_ptr<const trustReading> now = watch.current();
    EXPECT_EQ(countOf(now), s.count);
    // An unchanged file is not read again: the reading is the same one.
    EXPECT_EQ(now == before, s.change == nullptr);
    // Holding the previous reading keeps its address in use, so a new reading cannot be mistaken
    // for it.
    before = now;
  }
}

}  // namespace
}  // namespace tormel::localstate
