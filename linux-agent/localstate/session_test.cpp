#include "localstate/session.h"

#include <gtest/gtest.h>

#include <string>

#include "localstate/atomic_json.h"
#include "localstate/files.h"
#include "testsupport.h"

namespace tormel::localstate {
namespace {

const std::string kToken(64, 'a');
const std::string kURL = "http://127.0.0.1:41234/?token=" + kToken;

TEST(SessionJSON, UrlThenToken) {
  EXPECT_EQ(encodeJSON(sessionJSON({kURL, kToken}), jsonLayout::indented),
            "{\n  \"url\": \"" + kURL + "\",\n  \"token\": \"" + kToken + "\"\n}");
  EXPECT_EQ(encodeJSON(sessionJSON({}), jsonLayout::compact), "{\"url\":\"\",\"token\":\"\"}");
}

TEST(DecodeSession, ReadsWhatTheAgentWritesAndToleratesMore) {
  struct Case {
    std::string text;
    session want;
  };
  const Case cases[] = {
      {encodeJSON(sessionJSON({kURL, kToken}), jsonLayout::indented), {kURL, kToken}},
      {R"({"URL":"u","Token":"t","pid":12,"extra":{"url":"no"}})", {"u", "t"}},
      {R"({"to\u212aen":"t"})", {"", "t"}},
      {R"({"url":"u","url":"v","token":null})", {"v", ""}},
      {"{}", {}},
      {"null", {}},
      {" {\"url\":\"a\\u0026b\"}\n", {"a&b", ""}},
  };
  for (const Case& c : cases) {
    Result<session> got = decodeSession(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DecodeSession, RejectsWhatIsNotASessionRecord) {
  const std::string cases[] = {
      "",
      "{",
      "{} {}",
      "[]",
      "\"http://127.0.0.1:1/\"",
      R"({"url":5})",
      R"({"token":true})",
      R"({"url":["http://127.0.0.1:1/"]})",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(decodeSession(text).ok()) << text;
  }
  Result<session> typed = decodeSession(R"({"url":5})");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().text, R"(cannot decode number into field "url" of type string)");
}

TEST(DecodeSession, RoundTripThroughTheFile) {
  tormel::testing::tempDir tmp;
  const std::string file = tmp / "state/ram-tormel/session.json";
  const session written{kURL, kToken};
  ASSERT_TRUE(atomicJSON(file, sessionJSON(written)).ok());
  Result<std::string> text = readWholeFile(file);
  ASSERT_TRUE(text.ok()) << text.error().text;
  Result<session> read = decodeSession(*text);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, written);
  EXPECT_EQ(tormel::testing::fileMode(file), 0600);
}

}  // namespace
}  // namespace tormel::localstate
