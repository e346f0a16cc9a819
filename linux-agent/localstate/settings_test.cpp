/*
 * Exercises loading, creating and saving the settings on real files in temporary directories.
 * under() names the paths inside one such directory, and layout() spells out the text a record
 * should have on disk, so the tests can compare file contents as well as returned records. Two
 * tables drive the loading rules: damaged texts must fail with a set message, accepted ones must
 * give a set record, and in both the file must stay as it was. The saving tests end with a write
 * that is made to fail partway.
 */
#include "localstate/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "localstate/endpoint.h"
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

// Only builds names and creates nothing on disk, so a test that loads straight away also covers
// the making of the directories.
paths under(const tempDir& tmp) {
  paths where;
  where.configDir = tmp / "cfg/ram-tormel";
  where.configFile = tmp / "cfg/ram-tormel/settings.json";
  where.stateDir = tmp / "state/ram-tormel";
  where.sessionFile = tmp / "state/ram-tormel/session.json";
  where.lockFile = tmp / "state/ram-tormel/agent.lock";
  return where;
}

// Put together by hand and not through the JSON code, so that a change in key order, indentation
// or the missing final newline makes a test fail. It escapes nothing: a caller whose strings need
// escapes must pass them in already escaped.
std::string layout(const settings& s) {
  return "{\n  \"device_id\": \"" + s.DeviceID + "\",\n  \"endpoint\": \"" + s.Endpoint +
         "\",\n  \"enabled\": " + (s.Enabled ? "true" : "false") +
         ",\n  \"start_with_linux\": " + (s.StartWithLinux ? "true" : "false") + "\n}";
}

// An empty string passes too, so the length needs its own check.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 32 digits in both letter cases, so a load that changed the case would be noticed.
const std::string kID = "0123456789abcdef0123456789ABCDEF";

TEST(DefaultEndpoint, IsAPlainHttpsUrlOnTheReportPath) {
  const std::string& url = defaultEndpoint();
  EXPECT_TRUE(validateEndpoint(url).ok());
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  const std::string authority = url.substr(8, url.find('/', 8) - 8);
  EXPECT_FALSE(authority.empty());
  // Neither a port nor a user part may appear in the default.
  EXPECT_EQ(authority.find_first_of(":@"), std::string::npos) << url;
  EXPECT_EQ(url.substr(8 + authority.size()), "/api/ram/report") << url;
}

TEST(LoadSettings, FirstLoadCreatesTheFileAndReturnsWhatItWrote) {
  tempDir tmp;
  const paths where = under(tmp);
  // The lambda limits the life of scopedUmask to the creating call. Under mask 022 the usual 0666
  // and 0777 would become 0644 and 0755, so the 0600 and 0700 expected below must have been asked
  // for.
  Result<settings> created = [&] {
    scopedUmask scoped(022);
    return loadSettings(where);
  }();
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(created->DeviceID.size(), 32u);
  EXPECT_TRUE(isLowerHex(created->DeviceID)) << created->DeviceID;
  EXPECT_EQ(created->Endpoint, defaultEndpoint());
  EXPECT_FALSE(created->Enabled);
  EXPECT_FALSE(created->StartWithLinux);

  EXPECT_EQ(readFile(where.configFile), layout(*created));
  EXPECT_EQ(fileMode(where.configFile), 0600);
  EXPECT_EQ(fileMode(where.configDir), 0700);
  EXPECT_EQ(fileMode(tmp / "cfg"), 0700);
  // A single entry shows that saving left no other file beside the settings.
  EXPECT_EQ(listDir(where.configDir), std::vector<std::string>{"settings.json"});

  // The next load reads the same record back and leaves the file as it is.
  Result<settings> again = loadSettings(where);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(readFile(where.configFile), layout(*created));
}

TEST(LoadSettings, EachCreationMakesANewIdentifier) {
  tempDir one, two;
  Result<settings> a = loadSettings(under(one));
  Result<settings> b = loadSettings(under(two));
  ASSERT_TRUE(a.ok() && b.ok());
  // Two random 16-byte identifiers agree with a chance of 1 in 2^128, so a match means they are
  // not random.
  EXPECT_NE(a->DeviceID, b->DeviceID);
}

// The modes are set, not left to the mask: an open mask would otherwise
// show the file to everyone, a strict one hides nothing of the owner's.
TEST(LoadSettings, ModesAreExactWhateverTheMask) {
  // Mask 077 alone would turn 0666 into 0600, so it is the rounds with 0 and 022 that can expose a
  // mode left to the mask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    tempDir tmp;
    const paths where = under(tmp);
    scopedUmask scoped(mask);
    ASSERT_TRUE(loadSettings(where).ok());
    EXPECT_EQ(fileMode(where.configFile), 0600);
    EXPECT_EQ(fileMode(where.configDir), 0700);
  }
}

TEST(LoadSettings, AFileOnTheWayIsNotAMissingFile) {
  tempDir tmp;
  const paths where = under(tmp);
  writeFile(tmp / "cfg", "a file where the directory should be");
  Result<settings> loaded = loadSettings(where);
  ASSERT_FALSE(loaded.ok());
  // The file does not exist (ENOTDIR is not "missing"), so this is the read error.
  EXPECT_EQ(loaded.error().text, "open " + where.configFile + ": Not a directory");
  EXPECT_EQ(readFile(tmp / "cfg"), "a file where the directory should be");
}

TEST(LoadSettings, CreationFailsWhenTheDirectoryCannotBeMade) {
  tempDir tmp;
  paths where;
  // The file is missing, but its directory cannot be created: the name
  // that must become a directory is a dangling symbolic link.
  ASSERT_EQ(::symlink((tmp / "nowhere/x").c_str(), (tmp / "cfg").c_str()), 0);
  where.configDir = tmp / "cfg";
  where.configFile = tmp / "cfg/settings.json";
  // Opening a path through the dangling link gives ENOENT, so loadSettings goes on to create the
  // file. mkdir does not follow the link; it finds the name taken and fails with EEXIST, which is
  // the error expected here.
  Result<settings> loaded = loadSettings(where);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text, "mkdir " + (tmp / "cfg") + ": File exists");
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"cfg"});

  // Once the way is clear the next load tries again.
  ASSERT_EQ(::unlink((tmp / "cfg").c_str()), 0);
  Result<settings> retried = loadSettings(where);
  ASSERT_TRUE(retried.ok()) << retried.error().text;
  EXPECT_EQ(readFile(where.configFile), layout(*retried));
}

TEST(LoadSettings, OtherReadFailuresPassThroughAndCreateNothing) {
  tempDir tmp;
  const paths where = under(tmp);
  ASSERT_EQ(::mkdir((tmp / "cfg").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(where.configDir.c_str(), 0700), 0);
  // A directory in the file's place can be opened for reading, and it is the read that fails, with
  // EISDIR. That is not ENOENT, so loadSettings must return the error and not try to create
  // anything.
  ASSERT_EQ(::mkdir(where.configFile.c_str(), 0700), 0);
  Result<settings> loaded = loadSettings(where);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text, "read " + where.configFile + ": Is a directory");
  EXPECT_EQ(listDir(where.configDir), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(listDir(where.configFile).empty());
}

TEST(LoadSettings, UnreadableFileIsPermissionDenied) {
  // As root too: only the permission bits decide.
  tormel::testing::withoutPermissionOverride asAnyUser;
  ASSERT_TRUE(asAnyUser.ok());
  tempDir tmp;
  const paths where = under(tmp);
  const std::string text = layout({kID, "https://h/", false, false});
  // Mode 0000 shuts out the owner as well. The content is a valid record, so the permission is the
  // one thing that can make the load fail.
  writeFile(where.configFile, text, 0000);
  Result<settings> loaded = loadSettings(where);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text, "open " + where.configFile + ": Permission denied");
  ::chmod(where.configFile.c_str(), 0600);
  // Reading the file back works only once the mode has been opened up again.
  EXPECT_EQ(readFile(where.configFile), text);
}

// A bad text and the message it must give. prefixOnly compares just the start, for parse errors
// whose message goes on after the expected part.
struct Damaged {
  std::string text;
  std::string error;
  bool prefixOnly = false;
};

TEST(LoadSettings, DamagedFilesFailAndStayByteForByte) {
  // One digit short and, on the next line, one too many, either side of the required 32.
  const std::string id31 = kID.substr(0, 31);
  const std::string id33 = kID + "0";
  // Still 32 characters, so it passes the length check; the g stands at offset 5, after 01234.
  const std::string withG = "01234g6789abcdef0123456789abcdef";
  // FILE stands for the settings file's path, which every message names.
  const std::string kAdvice = "; delete the file to make a new one, or fix device_id";
  const std::string kLength = "unexpected device ID length in settings FILE" + kAdvice;
  const std::string kJSON = "invalid settings JSON in FILE: ";
  const std::string kHex = "invalid device ID in FILE: ";
  const std::string kEndpoint = "invalid endpoint in FILE: ";
  // The groups follow the order of the checks in loadSettings, and a case must pass the earlier
  // checks to reach its own. So the endpoint cases carry a valid identifier, while null and {}
  // decode well and fail at the length, the identifier being empty. The escaped NUL counts as a
  // byte, 31 + 1 = 32, which takes that case past the length check to the digit check.
  const Damaged cases[] = {
      {"", kJSON + "parse error at ", true},
      {"   ", kJSON + "parse error at ", true},
      {"{", kJSON + "parse error at ", true},
      {"{\"device_id\":\"" + kID + "\"} x", kJSON + "parse error at ", true},
      {"{\"device_id\":\"" + kID + "\"}\n{}", kJSON + "parse error at ", true},
      {"[]", kJSON + "cannot decode array into an object"},
      {"\"" + kID + "\"", kJSON + "cannot decode string into an object"},
      {"{\"device_id\":\"" + kID + "\",\"enabled\":\"yes\"}",
       kJSON + "cannot decode string into field \"enabled\" of type bool"},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":5}",
       kJSON + "cannot decode number into field \"endpoint\" of type string"},
      {"{\"device_id\":7}", kJSON + "cannot decode number into field \"device_id\" of type string"},
      {"null", kLength},
      {"{}", kLength},
      {"{\"device_id\":null}", kLength},
      {"{\"device_id\":\"\"}", kLength},
      {"{\"device_id\":\"" + id31 + "\"}", kLength},
      {"{\"device_id\":\"" + id33 + "\"}", kLength},
      // Length counts bytes: 31 characters, one of them two bytes long.
      {"{\"device_id\":\"" + kID.substr(0, 30) + "\xC3\xA9\"}",
       kHex + "invalid byte U+00C3 at offset 30" + kAdvice},
      {"{\"device_id\":\"" + withG + "\"}", kHex + "invalid byte U+0067 'g' at offset 5" + kAdvice},
      {"{\"device_id\":\" " + kID.substr(1) + "\"}",
       kHex + "invalid byte U+0020 ' ' at offset 0" + kAdvice},
      {"{\"device_id\":\"" + kID.substr(0, 31) + "\\u0000\"}",
       kHex + "invalid byte U+0000 at offset 31" + kAdvice},
      {"{\"device_id\":\"0x" + kID.substr(2) + "\"}",
       kHex + "invalid byte U+0078 'x' at offset 1" + kAdvice},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\"http://example.com/\"}",
       kEndpoint + kEndpointNeedsHttps},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\"https://h/?q=1\"}",
       kEndpoint + kEndpointInvalid},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\" https://h/\"}",
       kEndpoint + kEndpointInvalid},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\"reports.example.com\"}",
       kEndpoint + kEndpointInvalid},
  };
  for (const Damaged& c : cases) {
    tempDir tmp;
    const paths where = under(tmp);
    writeFile(where.configFile, c.text, 0600);
    Result<settings> loaded = loadSettings(where);
    ASSERT_FALSE(loaded.ok()) << c.text;
    std::string want = c.error;
    // The path differs for each tempDir, so it can be put in only here. Every expected text must
    // contain FILE: otherwise find gives npos and replace throws std::out_of_range.
    want.replace(want.find("FILE"), 4, where.configFile);
    if (c.prefixOnly) {
      EXPECT_EQ(loaded.error().text.substr(0, want.size()), want)
          << c.text << " gave " << loaded.error().text;
    } else {
      EXPECT_EQ(loaded.error().text, want) << c.text;
    }
    // The user is told to mend the file by hand, so the faulty text must still be there after the
    // failed load.
    EXPECT_EQ(readFile(where.configFile), c.text);
    EXPECT_EQ(listDir(where.configDir), std::vector<std::string>{"settings.json"});
  }
}

// want is the record after defaults are filled in, which can hold more than text spells out.
struct Loads {
  std::string text;
  settings want;
};

TEST(LoadSettings, ReadingRules) {
  const std::string def = defaultEndpoint();
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const Loads cases[] = {
      {layout({kID, "https://h/r", true, true}), {kID, "https://h/r", true, true}},
      // Upper-case digits are kept as written.
      {"{\"device_id\":\"" + upper + "\"}", {upper, def, false, false}},
      // An empty, null or missing endpoint means the default.
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\"\"}", {kID, def, false, false}},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":null}", {kID, def, false, false}},
      {"{\"device_id\":\"" + kID + "\"}", {kID, def, false, false}},
      // Keys match without regard to case; unknown keys are dropped.
      {"{\"DEVICE_ID\":\"" + kID + "\",\"Enabled\":true,\"Start_With_Linux\":true,\"x\":[1]}",
       {kID, def, true, true}},
      {"{\"device_id\":\"" + kID + "\",\"enabled\":true,\"enabled\":false}",
       {kID, def, false, false}},
      {"{\"device_id\":\"" + kID + "\",\"enabled\":null,\"start_with_linux\":null}",
       {kID, def, false, false}},
      // Endpoints are kept exactly as written, not in a normal form.
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\"HTTPS://H.Example:443/A/../b?\"}",
       {kID, "HTTPS://H.Example:443/A/../b?", false, false}},
      {"{\"device_id\":\"" + kID + "\",\"endpoint\":\"http://127.0.0.1:8080/r\"}",
       {kID, "http://127.0.0.1:8080/r", false, false}},
      {"\n\t {\"device_id\" : \"" + kID + "\"} \r\n\n", {kID, def, false, false}},
  };
  for (const Loads& c : cases) {
    tempDir tmp;
    const paths where = under(tmp);
    writeFile(where.configFile, c.text, 0600);
    Result<settings> loaded = loadSettings(where);
    ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().text;
    // Compared field by field, so that a failure shows which one differs.
    EXPECT_EQ(loaded->DeviceID, c.want.DeviceID) << c.text;
    EXPECT_EQ(loaded->Endpoint, c.want.Endpoint) << c.text;
    EXPECT_EQ(loaded->Enabled, c.want.Enabled) << c.text;
    EXPECT_EQ(loaded->StartWithLinux, c.want.StartWithLinux) << c.text;
    // Loading never rewrites the file, not even to fill in the default.
    EXPECT_EQ(readFile(where.configFile), c.text);
  }
}

TEST(SaveSettings, WritesAllFourKeysInOrderAndLoadsBack) {
  tempDir tmp;
  const paths where = under(tmp);
  // saveSettings checks nothing: the last case writes an empty identifier that loadSettings would
  // refuse. That is why the loop looks at the file's text and does not load it.
  const settings cases[] = {
      {kID, "https://h/<r>&x", true, false},
      {kID, "", false, true},
      {"", "", false, false},
  };
  for (const settings& s : cases) {
    Status saved = saveSettings(where.configFile, s);
    ASSERT_TRUE(saved.ok()) << saved.error().text;
    EXPECT_EQ(fileMode(where.configFile), 0600);
    EXPECT_EQ(fileMode(where.configDir), 0700);
    std::string endpoint = s.Endpoint;
    for (auto [from, to] : {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
      for (std::size_t at = endpoint.find(from); at != std::string::npos;
           at = endpoint.find(from, at + 6)) {
        endpoint.replace(at, 1, to);
      }
    }
    EXPECT_EQ(readFile(where.configFile),
              layout({s.DeviceID, endpoint, s.Enabled, s.StartWithLinux}));
  }

  // Both flags are true, so a flag lost on the way would show up as its default, false. The plain
  // http address on localhost must also get through the endpoint check.
  const settings record{kID, "http://localhost:9/r", true, true};
  ASSERT_TRUE(saveSettings(where.configFile, record).ok());
  Result<settings> loaded = loadSettings(where);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(*loaded, record);
}

TEST(SaveSettings, FailedSaveLeavesThePreviousFileWhole) {
  tempDir tmp;
  const paths where = under(tmp);
  const settings record{kID, "https://h/", true, false};
  ASSERT_TRUE(saveSettings(where.configFile, record).ok());
  const std::string before = readFile(where.configFile);

  // A file size limit below the record's size makes the write fail, for root too.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG and saveSettings can report it.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 20 bytes is less than the identifier alone, so the record cannot fit. Only the soft limit goes
  // down; the hard limit stays, which lets the process raise the soft one again.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored for now. A failing ASSERT returns from the test at once, so the
  // limit and the handler are put back first; otherwise later tests in this process would run with
  // the 20-byte limit.
  Status status = saveSettings(where.configFile, {kID, "https://other/", false, true});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().text.ends_with(": File too large")) << status.error().text;
  EXPECT_EQ(readFile(where.configFile), before);
  // What was written before the failure must not stay behind as a stray file.
  EXPECT_EQ(listDir(where.configDir), std::vector<std::string>{"settings.json"});
  Result<settings> loaded = loadSettings(where);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(*loaded, record);
}

}  // namespace
}  // namespace tormel::localstate
