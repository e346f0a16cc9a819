/*
 * Tables of URLs, each row paired with the verdict expected of it, run through validateEndpoint.
 * The shared helper turns a verdict into assertions on the status and on the exact error text, so
 * a URL refused for the wrong reason fails as well. The refusal tables follow the order of the
 * checks: parsing, host, user info, query and fragment come first and give the invalid message,
 * and the scheme is judged last.
 */
#include "localstate/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace tormel::localstate {
namespace {

enum class Verdict { accepted, invalid, needsHttps };

struct Case {
  // A std::string rather than a char pointer, so that a row can hold a NUL byte.
  std::string url;
  Verdict verdict;
};

// ASSERT_FALSE guards the error read after it. When it fails it returns from this helper alone, so
// the caller's loop still goes on to the next row.
void check(const Case& c) {
  Status status = validateEndpoint(c.url);
  switch (c.verdict) {
    case Verdict::accepted:
      EXPECT_TRUE(status.ok()) << c.url << ": " << status.error().text;
      break;
    case Verdict::invalid:
      ASSERT_FALSE(status.ok()) << c.url << " was accepted";
      EXPECT_EQ(status.error().text, kEndpointInvalid) << c.url;
      break;
    case Verdict::needsHttps:
      ASSERT_FALSE(status.ok()) << c.url << " was accepted";
      EXPECT_EQ(status.error().text, kEndpointNeedsHttps) << c.url;
      break;
  }
}

TEST(ValidateEndpoint, MessagesAreTheProgramsOwn) {
  // The wording is spelled out because the tables compare against the constants and would follow
  // an edit to them unnoticed.
  EXPECT_STREQ(kEndpointInvalid, "please enter a valid HTTPS reporting URL");
  EXPECT_STREQ(kEndpointNeedsHttps, "HTTPS required (HTTP allowed only on localhost)");
}

TEST(ValidateEndpoint, Accepted) {
  // Scheme and host are lowered before they are compared, so HtTpS and LocalHost pass. The @ in
  // /d:e@f belongs to the path and is not taken for user info.
  const Case cases[] = {
      {"https://reports.example.com/api/ram/report", Verdict::accepted},
      {"https://h", Verdict::accepted},
      {"https://h/", Verdict::accepted},
      {"https://h:8443/x/y", Verdict::accepted},
      {"https://h:8443", Verdict::accepted},
      {"https://h:8443?", Verdict::accepted},
      {"https://h:/x", Verdict::accepted},
      {"HTTPS://H.EXAMPLE/P", Verdict::accepted},
      {"HtTpS://x", Verdict::accepted},
      {"https://192.0.2.1/p", Verdict::accepted},
      {"https://[2001:db8::1]:443/p", Verdict::accepted},
      {"https://h/a%20b/%C3%A9", Verdict::accepted},
      {"https://h/a;b=c/d:e@f", Verdict::accepted},
      {"https://h/?", Verdict::accepted},
      {"https://h/#", Verdict::accepted},
      {"https://h?#", Verdict::accepted},
      {"http://localhost", Verdict::accepted},
      {"http://localhost/r", Verdict::accepted},
      {"http://LOCALHOST:8080/r", Verdict::accepted},
      {"http://LocalHost/", Verdict::accepted},
      {"HTTP://localhost/", Verdict::accepted},
      {"http://127.0.0.1", Verdict::accepted},
      {"http://127.0.0.1:9/api/ram/report", Verdict::accepted},
      {"http://[::1]/r", Verdict::accepted},
      {"http://[::1]:8080/r", Verdict::accepted},
      {"http://localhost/?", Verdict::accepted},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(ValidateEndpoint, RefusedAsNotHttps) {
  // Each row parses, names a host and carries no extras, so the scheme decides. The host is
  // compared as text: [0:0:0:0:0:0:0:1] is the same address as ::1 and is still refused. In
  // //h/path the scheme is empty, which equals neither https nor http.
  const Case cases[] = {
      // Only the plain spellings of the loopback host count.
      {"http://local%68ost/", Verdict::needsHttps},
      {"http://127.0.0.%31/", Verdict::needsHttps},
      {"http://127.0.0.2/", Verdict::needsHttps},
      {"http://127.1/", Verdict::needsHttps},
      {"http://0x7f.0.0.1/", Verdict::needsHttps},
      {"http://example.com/", Verdict::needsHttps},
      {"http://localhost.example/", Verdict::needsHttps},
      {"http://localhostx/", Verdict::needsHttps},
      {"http://localhost./", Verdict::needsHttps},
      {"http://[::2]/", Verdict::needsHttps},
      {"http://[0:0:0:0:0:0:0:1]/", Verdict::needsHttps},
      {"http://[::ffff:127.0.0.1]/", Verdict::needsHttps},
      {"ftp://h/", Verdict::needsHttps},
      {"ftp://localhost/", Verdict::needsHttps},
      {"ws://localhost/", Verdict::needsHttps},
      {"httpss://h/", Verdict::needsHttps},
      {"file://h/x", Verdict::needsHttps},
      {"//h/path", Verdict::needsHttps},
      {"//localhost/", Verdict::needsHttps},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(ValidateEndpoint, RefusedAsInvalid) {
  const Case cases[] = {
      {"", Verdict::invalid},
      // Inputs on which Boost.URL's own checks would stop the program.
      {"hp:#", Verdict::invalid},
      {"X:\xE6", Verdict::invalid},
      {"https://h/?q=1", Verdict::invalid},
      {"https://h/?=", Verdict::invalid},
      {"https://h/#frag", Verdict::invalid},
      {"https://h/?#f", Verdict::invalid},
      {"https://user@h/", Verdict::invalid},
      {"https://@h/", Verdict::invalid},
      {"https://user:pw@h/", Verdict::invalid},
      {"http://localhost/?a", Verdict::invalid},
      {"ftp://u@h/", Verdict::invalid},
      // No host.
      {"h/path", Verdict::invalid},
      {"reports.example.com", Verdict::invalid},
      {"/api/ram/report", Verdict::invalid},
      {"https:h", Verdict::invalid},
      {"https:/h/p", Verdict::invalid},
      {"mailto:x@y", Verdict::invalid},
      {"https://", Verdict::invalid},
      {"https:///path", Verdict::invalid},
      {"https://:443/", Verdict::invalid},
      {"//", Verdict::invalid},
      // Not a URL reference at all.
      {":foo", Verdict::invalid},
      {"://h/", Verdict::invalid},
      {"https://h:port/", Verdict::invalid},
      {"https://h:80a/", Verdict::invalid},
      {"https://h:80a", Verdict::invalid},
      {"https://h:-1/", Verdict::invalid},
      {"https://[::1]:x/", Verdict::invalid},
      {"//h:port/", Verdict::invalid},
      {"http://localhost:80x/", Verdict::invalid},
      {"https://h/a b", Verdict::invalid},
      {" https://h/", Verdict::invalid},
      {"https://h/ ", Verdict::invalid},
      {"https://h/\x01", Verdict::invalid},
      {std::string("https://h/\0", 11), Verdict::invalid},
      {"https://h/%zz", Verdict::invalid},
      {"https://h/%", Verdict::invalid},
      {"https://[::1/", Verdict::invalid},
      {"https://[h]/", Verdict::invalid},
      {"https://h\xC3\xA9/", Verdict::invalid},
      {"https://h/\\x", Verdict::invalid},
      {"1http://h/", Verdict::invalid},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

}  // namespace
}  // namespace tormel::localstate
