/*
 * Checks both sides of responseHead's contract. Answers it accepts are tried on kept and closed
 * connections with 1.0 and 1.1 peers, and the head plus the body must equal the text that
 * fillReply's message serializes to. Answers it must refuse sit in a second table, where only the
 * empty result is checked. A new rule in responseHead needs a case in the table for its side.
 */
#include "httpserver/response_head.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/write.hpp>

namespace tormel::httpserver {
namespace {

// What the library's serializer sends for the answer: the reference that
// the head made without it must match byte for byte.
std::string libraryBytes(const httpResponse& answer, connectionAfter after, unsigned version) {
  beastReply reply;
  // fillReply takes the answer by value, so this copies it and the caller can still append the
  // original body to its own head.
  fillReply(reply, answer, after, version);
  std::ostringstream out;
  out << reply;
  return out.str();
}

httpResponse answerWith(int status, headerList headers, std::string body) {
  httpResponse answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

const headerList kStateHeaders = {
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"Content-Type", "application/json; charset=utf-8"},
};

// In the parameterized suite the name becomes part of a test name, so it must be unique there and
// hold only letters, digits and underscores. The refusal table just prints it, so spaces are fine.
struct headCase {
  const char* name;
  httpResponse answer;
};

// Each answer must be one that responseHead accepts, for every mix of connection and version. In
// values_trimmed, B is all blanks and C is empty, and both go out with nothing after the colon and
// space.
std::vector<headCase> sameCases() {
  return {
      {"state_answer", answerWith(200, kStateHeaders, "{\"TotalBytes\":1}\n")},
      {"no_headers_no_body", answerWith(200, {}, "")},
      {"redirect", answerWith(303, {{"Location", "/?token=ab12"}}, "")},
      {"no_content", answerWith(204, {{"Cache-Control", "no-store"}}, "")},
      {"refused", answerWith(403, {{"Content-Type", "text/plain"}}, "Not authorized\n")},
      {"not_found", answerWith(404, {}, "404 page not found\n")},
      {"header_too_large", answerWith(431, {}, "431 Request Header Fields Too Large\n")},
      {"unavailable", answerWith(503, {}, "503 Service Unavailable\n")},
      {"status_without_reason", answerWith(299, {}, "x")},
      {"highest_status", answerWith(999, {}, "x")},
      {"informational_without_body", answerWith(100, {}, "")},
      {"not_modified_without_body", answerWith(304, {}, "")},
      {"values_trimmed",
       answerWith(200, {{"A", "  \tpadded value\t "}, {"B", " \t "}, {"C", ""}}, "b")},
      {"name_case_kept", answerWith(200, {{"x-lower", "1"}, {"X-UPPER", "2"}}, "b")},
      {"large_body", answerWith(200, kStateHeaders, std::string(100000, 'x'))},
  };
}

class ResponseHeadTest : public ::testing::TestWithParam<headCase> {};

TEST_P(ResponseHeadTest, MatchesTheLibrarysSerializer) {
  const httpResponse& answer = GetParam().answer;
  for (connectionAfter after : {connectionAfter::kept, connectionAfter::closed}) {
    for (unsigned version : {10u, 11u}) {
      const auto head = responseHead(answer, after, version);
      // Ends the test on a refusal, since the next line dereferences the result.
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(*head + answer.body, libraryBytes(answer, after, version))
          << "version " << version << (after == connectionAfter::kept ? ", kept" : ", closed");
    }
  }
}

std::string caseName(const ::testing::TestParamInfo<headCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Answers, ResponseHeadTest, ::testing::ValuesIn(sameCases()), caseName);

// Answers whose bytes the library decides in ways of its own (merging,
// refusing, throwing) are left to it.
TEST(ResponseHead, LeavesToTheLibraryWhatItDecides) {
  // Past the 65533 bytes a part may have, whether used as a name or as a value.
  const std::string longName(70000, 'n');
  const headCase cases[] = {
      {"connection header", answerWith(200, {{"Connection", "upgrade"}}, "")},
      {"content length header", answerWith(200, {{"content-length", "5"}}, "")},
      {"transfer encoding header", answerWith(200, {{"Transfer-Encoding", "chunked"}}, "")},
      {"two of one name", answerWith(200, {{"X-A", "1"}, {"B", "2"}, {"x-a", "3"}}, "")},
      {"status below 100", answerWith(42, {}, "")},
      {"status above 999", answerWith(1000, {}, "")},
      {"negative status", answerWith(-1, {}, "")},
      {"body on no content", answerWith(204, {}, "x")},
      {"body on not modified", answerWith(304, {}, "x")},
      {"body on informational", answerWith(101, {}, "x")},
      {"long name", answerWith(200, {{longName, "v"}}, "")},
      {"long value", answerWith(200, {{"N", longName}}, "")},
  };
  for (const auto& c : cases) {
    // One connection state and version will do: responseHead makes its refusals before it looks at
    // either.
    EXPECT_FALSE(responseHead(c.answer, connectionAfter::kept, 11).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tormel::httpserver
