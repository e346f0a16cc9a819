/*
 * These tests drive postLocal from end to end: each writes a session file into a temporary
 * directory, calls postLocal, and compares the returned status with an exact text or its prefix.
 * Where an agent is needed, a rawHttpServer on the loopback plays it with scripted bytes and
 * afterwards hands back the raw requests it received. The fixture holds the session path, and two
 * parameterized suites built on it cover the meaning of answers and the accepted addresses. The
 * remaining tests cover dial errors, the time limit, session file failures, token checks and
 * descriptor leaks. The session must be written before the call, because postLocal reads it anew
 * each time.
 */
#include "cli/local_client.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localstate/session.h"
#include "raw_http_server.h"
#include "testsupport.h"

namespace tormel::cli {
namespace {

using namespace std::chrono_literals;
using testing::closedPort;
using ::testing::HasSubstr;
using testing::httpAnswer;
using testing::rawHttpServer;
using testing::rawReply;
using ::testing::StartsWith;
using steady = std::chrono::steady_clock;

// The fixture only names the session file and does not create it, so a test that has not called
// writeSession starts with the file missing. SessionFileFailuresComeBackUnchanged relies on that
// for its first check.
class PostLocalTest : public ::testing::Test {
 protected:
  void SetUp() override { where_.sessionFile = dir_ / "session.json"; }

  // Replaces the whole session, so a test can call it between sends to switch address or token;
  // the next postLocal picks the change up from the file.
  void writeSession(const std::string& url, const std::string& token = "tok") {
    tormel::testing::writeFile(where_.sessionFile,
                               localstate::encodeJSON(localstate::sessionJSON({url, token, ""}),
                                                      localstate::jsonLayout::indented),
                               0600);
  }

  // The default body is an empty object, not null: it is encoded as "{}", which is where the
  // Content-Length of 2 in the first test comes from.
  Status send(const localstate::json& body = localstate::json::object()) {
    return postLocal("/api/send", body, where_);
  }

  tormel::testing::tempDir dir_;
  localstate::paths where_;
};

// Gives a placeholder for success, so that error() is not asked of an ok status and a comparison
// with an expected text fails readably instead.
std::string errorOf(const Status& status) {
  return status.ok() ? "<no error>" : status.error().text;
}

TEST_F(PostLocalTest, SendsThePathTheTokenHeaderAndTheBody) {
  rawHttpServer agent({httpAnswer(200, "{\"status\":\"sending\"}\n")});
  // The session's own path and query go nowhere; the token only in a header.
  writeSession(agent.url("/?token=secret&x=1"), "0123abcd");
  // The streamed text is evaluated only when the assertion fails, so a passing run makes a single
  // send here.
  ASSERT_TRUE(send().ok()) << errorOf(send());
  auto requests = agent.requests();
  ASSERT_GE(requests.size(), 1u);
  // Compared byte for byte, so header order counts too: talkTo sets Host, the token and the
  // content type in this order, and prepare_payload then adds the length. A header added to the
  // request has to be added here as well.
  EXPECT_EQ(requests[0],
            "POST /api/send HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(agent.port()) +
                "\r\n"
                "X-RAM-TORMEL-TOKEN: 0123abcd\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: 2\r\n"
                "\r\n"
                "{}");
}

TEST_F(PostLocalTest, BodyIsCompactJSONInItsOwnOrder) {
  rawHttpServer agent({httpAnswer(200, "")});
  writeSession(agent.url());
  localstate::json update;
  update["enabled"] = true;
  update["start_with_linux"] = false;
  update["endpoint"] = "https://r.example/a?b<c&d>\xE2\x80\xA8";
  ASSERT_TRUE(postLocal("/api/settings", update, where_).ok());
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The members stand in the order they were assigned; sorted keys would put endpoint before
  // start_with_linux. The raw string keeps the backslashes, so its size is the escaped length that
  // Content-Length must announce.
  const std::string body =
      R"({"enabled":true,"start_with_linux":false,"endpoint":"https://r.example/a?b\u003cc\u0026d\u003e\u2028"})";
  EXPECT_THAT(requests[0], StartsWith("POST /api/settings HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0],
              HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  // The 4 skips the "\r\n\r\n" that ends the header, leaving just the body.
  EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4), body);
}

// ----- what the answer means -------------------------------------------------

struct answerCase {
  // Also used as the suffix of the test's name, so it must be unique within the suite and hold
  // only letters, digits and underscores.
  const char* name;
  std::string bytes;  // the whole answer, after which the server closes
  std::string error;  // "" for success; "Post" for a failure to read any answer
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// answerCase. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const answerCase& c, std::ostream* out) {
  *out << c.name;
}

// Adds only WithParamInterface, because PostLocalTest already brings in ::testing::Test;
// TestWithParam would bring in that base a second time.
class AnswerTest : public PostLocalTest, public ::testing::WithParamInterface<answerCase> {};

TEST_P(AnswerTest, StatusDecides) {
  const answerCase& c = GetParam();
  rawHttpServer agent({c.bytes});
  writeSession(agent.url());
  Status got = send();
  if (c.error.empty()) {
    EXPECT_TRUE(got.ok()) << errorOf(got);
  } else if (c.error == "Post") {
    // Only the part up to "read: " is fixed here; what follows is the reason from the parser or
    // the socket, which differs between a closed connection and bytes that are not HTTP.
    EXPECT_THAT(errorOf(got), StartsWith("Post \"http://127.0.0.1:" + std::to_string(agent.port()) +
                                         "/api/send\": read: "));
  } else {
    EXPECT_EQ(errorOf(got), c.error);
  }
}

// As long as kKeptAnswerBytes. Bodies of 512, 513 and 600 bytes that begin with it must all yield
// exactly this text, which pins the cut from both sides.
const std::string k512(512, 'a');

// The statuses sit on the edges of the rules: 299 is still a success and 300 is not, 100 and 102
// are skipped, and 101 ends the wait. The bodies end in each way the client must handle: by
// length, by chunks ("abc" and "def" joined), by the close, or cut short, where 9 of 100 announced
// bytes are kept. In the escaping case ESC, BEL and CR become \x1b, \x07 and \x0d, while tab and
// newline pass through.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        answerCase{"ok_200", httpAnswer(200, "{\"status\":\"saved\"}\n"), ""},
        answerCase{"no_content_204", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        answerCase{"last_success_299", httpAnswer(299, "odd"), ""},
        answerCase{"success_body_not_read_past_512", httpAnswer(200, std::string(600, 'x')), ""},
        answerCase{
            "interim_then_final",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + httpAnswer(201, ""),
            ""},
        answerCase{"switching_is_final", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
                   "local agent returned HTTP 101: "},
        answerCase{"redirect_300", httpAnswer(300, "moved"),
                   "local agent returned HTTP 300: moved"},
        answerCase{"reporting_off_400", httpAnswer(400, "Enable contribution first\n"),
                   "local agent returned HTTP 400: Enable contribution first\n"},
        answerCase{"wrong_token_403", httpAnswer(403, "Not authorized\n"),
                   "local agent returned HTTP 403: Not authorized\n"},
        answerCase{"space_kept", httpAnswer(500, "  two  \n\n"),
                   "local agent returned HTTP 500:   two  \n\n"},
        answerCase{"controls_shown_escaped", httpAnswer(500, "\x1b]0;t\x07\x1b[2J\r\tx\n"),
                   "local agent returned HTTP 500: \\x1b]0;t\\x07\\x1b[2J\\x0d\tx\n"},
        answerCase{"empty_body", httpAnswer(404, ""), "local agent returned HTTP 404: "},
        answerCase{"odd_status_600", httpAnswer(600, k512 + std::string(88, 'b')),
                   "local agent returned HTTP 600: " + k512},
        answerCase{"exactly_512", httpAnswer(500, k512), "local agent returned HTTP 500: " + k512},
        answerCase{"just_over_512", httpAnswer(500, k512 + "b"),
                   "local agent returned HTTP 500: " + k512},
        answerCase{"chunked_body",
                   "HTTP/1.1 502 Bad\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0"
                   "\r\n\r\n",
                   "local agent returned HTTP 502: abcdef"},
        answerCase{"body_until_close", "HTTP/1.1 503 Busy\r\n\r\nuntil the end",
                   "local agent returned HTTP 503: until the end"},
        answerCase{"body_cut_short_is_kept",
                   "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nonly this",
                   "local agent returned HTTP 500: only this"},
        answerCase{"closed_without_answer", "", "Post"},
        answerCase{"not_http", "SSH-2.0-OpenSSH\r\n\r\n", "Post"}),
    [](const ::testing::TestParamInfo<answerCase>& param) {
      return std::string(param.param.name);
    });

// ----- which session addresses are accepted ---------------------------------

struct addressCase {
  const char* name;
  std::string url;  // PORT stands for the server's port
  bool accepted;
};

// Prints the name for the same reason as the overload for answerCase.
void PrintTo(const addressCase& c, std::ostream* out) {
  *out << c.name;
}

class AddressTest : public PostLocalTest, public ::testing::WithParamInterface<addressCase> {};

TEST_P(AddressTest, OnlyPlainHttpTo127001) {
  const addressCase& c = GetParam();
  // Started for the refused addresses too, so that a count of zero connections below shows that
  // nothing was dialled.
  rawHttpServer agent({httpAnswer(200, "")});
  std::string url = c.url;
  // Replaces just the letters PORT, so text around them survives: "0PORT" gains a leading zero and
  // "PORTx" ends in a letter. The empty address has no such mark and stays as it is.
  if (auto at = url.find("PORT"); at != std::string::npos) {
    url.replace(at, 4, std::to_string(agent.port()));
  }
  writeSession(url);
  Status got = send();
  if (c.accepted) {
    EXPECT_TRUE(got.ok()) << url << ": " << errorOf(got);
    auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u) << url;
    // The Host header carries host and port as the session writes them.
    std::string host = url.substr(url.find("//") + 2);
    host = host.substr(0, host.find('/'));
    host = host.substr(host.find('@') + 1);
    EXPECT_THAT(requests[0], StartsWith("POST /api/send HTTP/1.1\r\nHost: " + host + "\r\n"));
    // User information in the address is dropped, not turned into credentials for the agent.
    EXPECT_THAT(requests[0], ::testing::Not(HasSubstr("Authorization")));
  } else {
    // There is no "Post" prefix, because destinationOf refuses the address before talkTo has built
    // the URL that the other errors name.
    EXPECT_EQ(errorOf(got), "invalid local agent session") << url;
    EXPECT_EQ(agent.connections(), 0) << url;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressTest,
    ::testing::Values(
        addressCase{"plain", "http://127.0.0.1:PORT", true},
        addressCase{"with_path_and_query", "http://127.0.0.1:PORT/other?token=x#frag", true},
        addressCase{"upper_case_scheme", "HTTP://127.0.0.1:PORT/", true},
        addressCase{"mixed_case_scheme", "hTtP://127.0.0.1:PORT/", true},
        addressCase{"leading_zero_port", "http://127.0.0.1:0PORT/", true},
        addressCase{"user_info_dropped", "http://user:pw@127.0.0.1:PORT/", true},
        addressCase{"localhost", "http://localhost:PORT/", false},
        addressCase{"ipv6_loopback", "http://[::1]:PORT/", false},
        addressCase{"ipv4_mapped_ipv6", "http://[::ffff:127.0.0.1]:PORT/", false},
        addressCase{"other_loopback_address", "http://127.0.0.2:PORT/", false},
        addressCase{"short_form", "http://127.1:PORT/", false},
        addressCase{"padded_octets", "http://127.000.000.001:PORT/", false},
        addressCase{"trailing_dot", "http://127.0.0.1.:PORT/", false},
        addressCase{"longer_name_from_the_address", "http://127.0.0.1x:PORT/", false},
        addressCase{"name_under_the_address", "http://127.0.0.1.example:PORT/", false},
        addressCase{"five_parts", "http://127.0.0.1.5:PORT/", false},
        addressCase{"port_with_letters", "http://127.0.0.1:PORTx/", false},
        addressCase{"encoded_dot", "http://127%2E0.0.1:PORT/", false},
        addressCase{"https", "https://127.0.0.1:PORT/", false},
        addressCase{"other_scheme", "ftp://127.0.0.1:PORT/", false},
        addressCase{"no_scheme", "//127.0.0.1:PORT/", false},
        addressCase{"bare_authority", "127.0.0.1:PORT", false},
        addressCase{"no_authority", "http:127.0.0.1:PORT", false},
        addressCase{"single_slash", "http:/127.0.0.1:PORT/", false},
        addressCase{"space_in_url", "http://127.0.0.1:PORT/a b", false},
        addressCase{"empty", "", false}),
    [](const ::testing::TestParamInfo<addressCase>& param) {
      return std::string(param.param.name);
    });

// Without a port the request goes to the HTTP default; the URL in the
// message stays as written.
TEST_F(PostLocalTest, MissingPortMeansPort80) {
  // The rows expect a refused connection, which a web server on this machine would spoil.
  if (testing::somethingListens(80)) {
    GTEST_SKIP() << "something listens on 127.0.0.1:80 here";
  }
  struct row {
    std::string session;
    std::string url;
  };
  // The second row keeps its bare colon in the URL, while the dial text still says port 80: the
  // first comes from the authority as written, the second from the port worked out for it.
  for (const row& r : {row{"http://127.0.0.1/?token=t", "http://127.0.0.1/api/send"},
                       row{"http://127.0.0.1:/?token=t", "http://127.0.0.1:/api/send"},
                       row{"http://127.0.0.1", "http://127.0.0.1/api/send"}}) {
    writeSession(r.session);
    EXPECT_EQ(errorOf(send()),
              "Post \"" + r.url + "\": dial tcp 127.0.0.1:80: connect: connection refused")
        << r.session;
  }
}

TEST_F(PostLocalTest, PortOutOfRangeIsAConnectionError) {
  // 65536 is the first value past the range. 108080 would become 42544 if cut to 16 bits and so
  // dial some other port, and the last value overflows 64 bits as well. talkTo returns the error
  // before it creates an exchange.
  for (std::string port : {"65536", "108080", "99999999999999999999999"}) {
    writeSession("http://127.0.0.1:" + port + "/");
    EXPECT_EQ(errorOf(send()), "Post \"http://127.0.0.1:" + port +
                                   "/api/send\": dial tcp: address " + port + ": invalid port");
  }
}

TEST_F(PostLocalTest, NothingListeningIsRefusedAtOnce) {
  closedPort closed;
  const unsigned short port = closed.port();
  writeSession("http://127.0.0.1:" + std::to_string(port) + "/?token=x");
  auto started = steady::now();
  std::string p = std::to_string(port);
  EXPECT_EQ(errorOf(send()), "Post \"http://127.0.0.1:" + p + "/api/send\": dial tcp 127.0.0.1:" +
                                 p + ": connect: connection refused");
  // Not by the limit: the refusal itself ends it.
  EXPECT_LT(steady::now() - started, kLocalAgentLimit);
}

// ----- the 3-second limit ------------------------------------------------------

TEST_F(PostLocalTest, SilentAgentTimesOutAfterThreeSeconds) {
  // The empty optional makes the server take the request and send nothing. The header read then
  // waits until the timer closes the socket, and fail() reports the timeout because timedOut_ is
  // set.
  rawHttpServer agent({std::nullopt});
  writeSession(agent.url());
  // Taken before the exchange sets its timer, so an end brought by the timer cannot measure
  // shorter than the limit.
  auto started = steady::now();
  Status got = send();
  auto took = steady::now() - started;
  // The text tells the limit from any other end; the time, that the limit
  // was not cut short.
  EXPECT_EQ(errorOf(got), "Post \"" + agent.url("/api/send") + "\": timeout after 3s");
  EXPECT_GE(took, kLocalAgentLimit);
  // The request itself did arrive.
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /api/send "));
}

// The limit also covers the body; what came before it is kept, and a 2xx
// stays a success.
TEST_F(PostLocalTest, StalledBodyEndsAtTheLimit) {
  struct row {
    std::string head;
    std::string error;
  };
  // "partial" is 7 of the 100 announced bytes and below the 512 to keep, so the body loop goes on
  // waiting. The body is read for a 2xx as well, which is why the success row also takes the full
  // limit.
  for (const row& r : {row{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", ""},
                       row{"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npartial",
                           "local agent returned HTTP 500: partial"}}) {
    // Holding the connection open is what makes this a stall; a close would end the body at once,
    // as in body_cut_short_is_kept.
    rawHttpServer agent({r.head, /*holdOpen=*/true});
    writeSession(agent.url());
    auto started = steady::now();
    Status got = send();
    auto took = steady::now() - started;
    if (r.error.empty()) {
      EXPECT_TRUE(got.ok()) << errorOf(got);
    } else {
      EXPECT_EQ(errorOf(got), r.error);
    }
    // Only the limit ends a stalled body.
    EXPECT_GE(took, kLocalAgentLimit);
  }
}

// ----- the session file ------------------------------------------------------

TEST_F(PostLocalTest, SessionFileFailuresComeBackUnchanged) {
  EXPECT_EQ(errorOf(send()), "open " + where_.sessionFile + ": No such file or directory");

  ::mkdir(where_.sessionFile.c_str(), 0700);
  // A directory can be opened for reading and fails only at the read, hence "read" here and "open"
  // above.
  EXPECT_EQ(errorOf(send()), "read " + where_.sessionFile + ": Is a directory");
  ::rmdir(where_.sessionFile.c_str());

  // Broken JSON, a wrong type, text after a complete object and an array in place of an object
  // must all be rejected. The expected message is taken from decodeSession itself, so its wording
  // can change without touching this test.
  for (std::string text : {"", "not json", "{\"url\": 5}", "{\"url\": \"x\"} trailing", "[1]"}) {
    tormel::testing::writeFile(where_.sessionFile, text, 0600);
    auto decoded = localstate::decodeSession(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(errorOf(send()), decoded.error().text) << text;
  }
  // A record without a url decodes, and is then no agent's address.
  for (std::string text : {"null", "{}", "{\"token\": \"t\"}"}) {
    tormel::testing::writeFile(where_.sessionFile, text, 0600);
    EXPECT_EQ(errorOf(send()), "invalid local agent session") << text;
  }
}

TEST_F(PostLocalTest, SessionKeysMatchWithoutRegardToCaseAndExtrasAreIgnored) {
  rawHttpServer agent({httpAnswer(200, "")});
  // Written by hand, since writeSession would produce the encoder's own spelling of the keys and
  // none of the extra members.
  tormel::testing::writeFile(
      where_.sessionFile,
      "{\"URL\": \"" + agent.url() + "\", \"Token\": \"tk\", \"pid\": 5, \"extra\": [null]}", 0600);
  ASSERT_TRUE(send().ok());
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], HasSubstr("\r\nX-RAM-TORMEL-TOKEN: tk\r\n"));
}

// A token that would end the header line is never written into a request.
TEST_F(PostLocalTest, TokenThatWouldSplitTheRequestIsRefused) {
  rawHttpServer agent({httpAnswer(200, "")});
  // The third token is built with an explicit length, because a string made from the literal alone
  // would stop at the NUL.
  for (std::string token : {std::string("a\r\nX-Other: 1"), std::string("a\nb"),
                            std::string("a\0b", 3), std::string("a\x7f")}) {
    writeSession(agent.url(), token);
    EXPECT_EQ(errorOf(send()), "Post \"" + agent.url("/api/send") +
                                   "\": invalid header field value for \"X-RAM-TORMEL-TOKEN\"");
  }
  // Has to come before the sends below, which do connect. The token is checked before the exchange
  // exists, so the refused ones open no connection.
  EXPECT_EQ(agent.connections(), 0);

  // Tabs, spaces and bytes beyond ASCII are header text like any other.
  writeSession(agent.url(), "a\tb c\xC3\xA9");
  EXPECT_TRUE(send().ok()) << errorOf(send());
  // An empty token is not refused: the header is still sent, with nothing after its colon and
  // space.
  writeSession(agent.url(), "");
  EXPECT_TRUE(send().ok());
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr("\r\nX-RAM-TORMEL-TOKEN: a\tb c\xC3\xA9\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nX-RAM-TORMEL-TOKEN: \r\n"));
}

TEST_F(PostLocalTest, LeavesNoDescriptorOpen) {
  rawHttpServer agent({httpAnswer(403, "Not authorized\n")});
  closedPort closed;
  // Counted once the server and the closed port are set up, so that descriptors they hold are
  // already part of the baseline.
  std::size_t before = tormel::testing::openDescriptorCount();
  // Each round takes three ways out: an answer read to its end, a refused connection, and an
  // address turned down before a socket is opened. A descriptor lost on one of them would add up
  // to ten by the end.
  for (int i = 0; i < 10; ++i) {
    writeSession(agent.url());
    EXPECT_FALSE(send().ok());
    writeSession("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
    EXPECT_FALSE(send().ok());
    writeSession("http://localhost:1/");
    EXPECT_FALSE(send().ok());
  }
  EXPECT_EQ(tormel::testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace tormel::cli
