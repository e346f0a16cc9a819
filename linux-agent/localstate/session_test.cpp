/*
 * Pins down the session record and the page addresses from both sides: what is written, what is
 * read back and what is refused. Encoding is compared as exact text, so a change of key order or
 * spacing fails here. Decoding runs over tables of accepted and rejected texts, then one record
 * goes through a real file. The address tests treat the two URL builders and pagePort the same
 * way.
 */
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
  EXPECT_EQ(encodeJSON(sessionJSON({kURL, kToken, ""}), jsonLayout::indented),
            "{\n  \"url\": \"" + kURL + "\",\n  \"token\": \"" + kToken + "\"\n}");
  // Empty url and token keep their keys; an empty started_by is left out.
  EXPECT_EQ(encodeJSON(sessionJSON({}), jsonLayout::compact), "{\"url\":\"\",\"token\":\"\"}");
  EXPECT_EQ(encodeJSON(sessionJSON({kURL, kToken, "itself"}), jsonLayout::compact),
            "{\"url\":\"" + kURL + "\",\"token\":\"" + kToken + "\",\"started_by\":\"itself\"}");
}

TEST(DecodeSession, ReadsWhatTheAgentWritesAndToleratesMore) {
  struct Case {
    std::string text;
    session want;
  };
  const Case cases[] = {
      {encodeJSON(sessionJSON({kURL, kToken, ""}), jsonLayout::indented), {kURL, kToken, ""}},
      {R"({"URL":"u","Token":"t","pid":12,"extra":{"url":"no"}})", {"u", "t", ""}},
      {R"({"url":"u","token":"t","started_by":"manager"})", {"u", "t", "manager"}},
      {R"({"to\u212aen":"t"})", {"", "t", ""}},
      {R"({"url":"u","url":"v","token":null})", {"v", "", ""}},
      {"{}", {}},
      {"null", {}},
      {" {\"url\":\"a\\u0026b\"}\n", {"a&b", "", ""}},
  };
  for (const Case& c : cases) {
    Result<session> got = decodeSession(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DecodeSession, RejectsWhatIsNotASessionRecord) {
  // "{} {}" fails because only white space may follow the record, unlike in decodeSettingsUpdate,
  // which ignores later text.
  const std::string cases[] = {
      "",
      "{",
      "{} {}",
      "[]",
      "\"http://127.0.0.1:1/\"",
      R"({"url":5})",
      R"({"token":true})",
      R"({"url":["http://127.0.0.1:1/"]})",
      R"({"started_by":1})",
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
  const session written{kURL, kToken, "manager"};
  // Nothing here makes state/ram-tormel, so the write has to create the missing directories.
  ASSERT_TRUE(atomicJSON(file, sessionJSON(written)).ok());
  Result<std::string> text = readWholeFile(file);
  ASSERT_TRUE(text.ok()) << text.error().text;
  Result<session> read = decodeSession(*text);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, written);
  // The record carries the token, so only the file's owner may read it.
  EXPECT_EQ(tormel::testing::fileMode(file), 0600);
}

// ----- page addresses, as open takes them ----------------------------------

TEST(pagePort, APortWrittenOutInRangeAndNoUserPart) {
  const struct {
    const char* url;
    int port;  // 0: refused
  } cases[] = {
      {"http://127.0.0.1:8080/?token=t", 8080},
      {"http://127.0.0.1:1", 1},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:08080/", 8080},
      {"http://127.0.0.1:", 0},
      {"http://127.0.0.1/", 0},
      {"http://127.0.0.1:0/", 0},
      {"http://127.0.0.1:65536/", 0},
      {"http://127.0.0.1:108080/", 0},
      {"http://127.0.0.1:0000000000008080/", 8080},
      {"http://127.0.0.1:99999999999999999999/", 0},
      {"http://127.0.0.1:not a port", 0},
      {"http://127.0.0.1:80x/", 0},
      {"http://127.0.0.1:@other.example/page", 0},
      {"http://127.0.0.1:1@127.0.0.1:2/", 0},
      {"http://u@127.0.0.1:8080/", 0},
      {"http://:@127.0.0.1:8080/", 0},
      {"http://localhost:8080/", 0},
      {"https://127.0.0.1:8080/", 0},
      {"http://127.0.0.1:8080/\x1b]0;x\x07", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = pagePort(c.url);
    if (c.port == 0) {
      // The streamed *got is evaluated only when the assertion fails, which is when got does hold
      // a port.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text, "invalid local agent session");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.port);
    }
  }
}

TEST(PageAddresses, CarryThePortAndTheTokenOrTheTicket) {
  EXPECT_EQ(sessionURL(41234, "ab12"), "http://127.0.0.1:41234/?token=ab12");
  EXPECT_EQ(ticketURL(41234, "cd34"), "http://127.0.0.1:41234/?ticket=cd34");
  // What the agent writes, the command line reads back.
  auto port = pagePort(sessionURL(41234, "ab12"));
  ASSERT_TRUE(port.ok()) << port.error().text;
  EXPECT_EQ(*port, 41234);
}

}  // namespace
}  // namespace tormel::localstate
