/*
 * Checks decodeJSONObject against tables of input text, each row paired with the record or the
 * error it must give. Most tests go through decode, which binds a four-field record to the decoder
 * and yields either the filled record or the error. Two shared helpers then compare that outcome
 * with the row, while the test body picks how unknown keys and trailing text are treated. The
 * tests about key folding and field order call the decoder directly, because they need field lists
 * of their own.
 */
#include "localstate/json_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

namespace tormel::localstate {
namespace {

// Four fields shaped like the settings file's.
struct Record {
  std::string DeviceID;
  std::string Endpoint;
  bool Enabled = false;
  bool StartWithLinux = false;

  // Compares all four fields, so a case also fails when the decoder touches a field that the text
  // never named.
  bool operator==(const Record&) const = default;
};

// gtest prints both records through this when EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.DeviceID << ", " << r.Endpoint << ", " << r.Enabled << ", "
             << r.StartWithLinux << "}";
}

// The defaults are the setting of a plain decode: unknown keys skipped, only white space after the
// value, and an empty record to begin with.
Result<Record> decode(std::string_view text, unknownKeys unknown = unknownKeys::ignore,
                      trailingText trailing = trailingText::reject, Record start = {}) {
  Record r = std::move(start);
  // The targets point into r, so r must exist before this array and stay in place until the
  // decoder returns.
  const std::array<jsonField, 4> fields{{
      {"device_id", &r.DeviceID},
      {"endpoint", &r.Endpoint},
      {"enabled", &r.Enabled},
      {"start_with_linux", &r.StartWithLinux},
  }};
  Status status = decodeJSONObject(text, fields, unknown, trailing);
  // A failed decode may have filled part of r already, so only the error leaves here.
  if (!status) {
    return status.takeError();
  }
  return r;
}

struct Decoded {
  std::string text;
  Record want;
  // What the record holds before decoding. A filled start is what shows that null leaves a field
  // alone; from an empty one, "left" and "cleared" would look the same.
  Record start = {};
};

void expectDecodes(const Decoded& c, unknownKeys unknown, trailingText trailing) {
  Result<Record> got = decode(c.text, unknown, trailing, c.start);
  // ASSERT leaves only this helper, before *got is read without a value; the caller's loop still
  // goes on to the next row.
  ASSERT_TRUE(got.ok()) << "text " << c.text << ": " << got.error().text;
  EXPECT_EQ(*got, c.want) << "text " << c.text;
}

// Serves both as an expected result and as a start whose fields all differ from the defaults.
const Record kAllOn{"id", "https://x", true, true};

TEST(DecodeJSONObject, MatchingAndOrderRules) {
  // The huge numbers belong to unknown keys and must still pass: 1e999 and the 400 nines overflow
  // a double and reach the parser as "0e0", -1E+999 as "-0e0". 1e-999 underflows instead of
  // becoming infinite, so it is passed on as written.
  const Decoded cases[] = {
      {R"({"device_id":"id","endpoint":"https://x","enabled":true,"start_with_linux":true})",
       kAllOn},
      {"{}", {}},
      {" \t\r\n{ } \n\t", {}},
      // Exact, then without regard to letter case.
      {R"({"Enabled":true})", {"", "", true, false}},
      {R"({"ENDPOINT":"e","Device_ID":"d","START_WITH_LINUX":true})", {"d", "e", false, true}},
      // U+017F LATIN SMALL LETTER LONG S folds to s, raw or escaped.
      {"{\"\xC5\xBFtart_with_linux\":true}", {"", "", false, true}},
      {R"({"\u017ftart_with_linux":true})", {"", "", false, true}},
      {R"({"\u0065nabled":true})", {"", "", true, false}},
      // Document order: the last occurrence counts, whichever spelling.
      {R"({"enabled":true,"enabled":false})", {}},
      {R"({"enabled":true,"ENABLED":false})", {}},
      {R"({"ENABLED":false,"enabled":true})", {"", "", true, false}},
      {R"({"endpoint":"a","endpoint":"b"})", {"", "b", false, false}},
      // null leaves the field as it is.
      {R"({"enabled":null,"endpoint":null})", kAllOn, kAllOn},
      {R"({"enabled":true,"enabled":null})", {"", "", true, false}},
      {"null", kAllOn, kAllOn},
      {" null ", {}},
      // Unknown keys are skipped with everything nested in them.
      {R"({"x":{"enabled":true,"y":[1,{"endpoint":"no"}]},"enabled":true})", {"", "", true, false}},
      {R"({"enabled":true,"x":{"enabled":false}})", {"", "", true, false}},
      {R"({"n":1e999,"m":-0,"k":123456789012345678901234567890,"s":"\u0000","a":[]})", {}},
      {R"({"n":-1E+999,"t":1e-999,"u":)" + std::string(400, '9') + "}", {}},
      {R"({"n":[1e999,{"m":2.5e308}],"enabled":true})", {"", "", true, false}},
      {R"({"":true,"enabledx":true,"enable":true,"device id":"x"})", {}},
      {"{\"enabled\xFF\":true}", {}},
      // Escapes and UTF-8 in strings.
      {R"({"endpoint":"a\/b\u00e9\ud83d\ude00\"\\\n"})",
       {"", "a/b\xC3\xA9\xF0\x9F\x98\x80\"\\\n", false, false}},
      {"{\"endpoint\":\"caf\xC3\xA9\"}", {"", "caf\xC3\xA9", false, false}},
  };
  for (const Decoded& c : cases) {
    expectDecodes(c, unknownKeys::ignore, trailingText::reject);
  }
}

// A broken sequence costs one U+FFFD per byte, since the rewriting moves on by a single byte after
// each failure. For ED A0 80, the lead ED allows a second byte only up to 9F, so A0 fails it; A0
// and 80 are no lead bytes either, which makes three replacements.
TEST(DecodeJSONObject, BrokenTextInStringsBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Decoded cases[] = {
      {"{\"endpoint\":\"a\xFF"
       "b\"}",
       {"", "a" + fffd + "b", false, false}},
      {"{\"endpoint\":\"\xC3\"}", {"", fffd, false, false}},
      {"{\"endpoint\":\"\xE2\x84\"}", {"", fffd + fffd, false, false}},
      {"{\"endpoint\":\"\xED\xA0\x80\"}", {"", fffd + fffd + fffd, false, false}},
      {"{\"endpoint\":\"\xC0\xAF\"}", {"", fffd + fffd, false, false}},
      {"{\"endpoint\":\"\xF4\x90\x80\x80\"}", {"", fffd + fffd + fffd + fffd, false, false}},
      {R"({"endpoint":"\ud800"})", {"", fffd, false, false}},
      {R"({"endpoint":"\uDC00x"})", {"", fffd + "x", false, false}},
      {R"({"endpoint":"\ud800\u0041"})", {"", fffd + "A", false, false}},
      {R"({"endpoint":"\ud800\ud800\udc00"})", {"", fffd + "\xF0\x90\x80\x80", false, false}},
      {R"({"endpoint":"\\ud800"})", {"", "\\ud800", false, false}},
      // The replaced text then decides the match, as any key does.
      {"{\"enabled\xFF\":true,\"device_id\":\"\xFF\"}", {fffd, "", false, false}},
  };
  for (const Decoded& c : cases) {
    expectDecodes(c, unknownKeys::ignore, trailingText::reject);
  }
}

struct Failing {
  std::string text;
  // The exact message, or, for syntax errors, the start of the parser's one.
  std::string message;
  // When false, message is only a prefix, so rows need not repeat the library's wording.
  bool exact = true;
};

void expectFails(const Failing& c, unknownKeys unknown, trailingText trailing) {
  Result<Record> got = decode(c.text, unknown, trailing);
  ASSERT_FALSE(got.ok()) << "text " << c.text << " decoded";
  if (c.exact) {
    EXPECT_EQ(got.error().text, c.message) << "text " << c.text;
  } else {
    // substr cuts to at most the wanted length, so an error shorter than the prefix simply
    // compares unequal.
    EXPECT_EQ(got.error().text.substr(0, c.message.size()), c.message)
        << "text " << c.text << " gave " << got.error().text;
  }
}

// The decoder strips the library's bracketed tag, so its parse errors begin with these words; the
// fallback "invalid JSON" would not match.
const std::string kSyntax = "parse error at ";

TEST(DecodeJSONObject, SyntaxErrors) {
  const Failing cases[] = {
      {"", kSyntax, false},
      {"   \n", kSyntax, false},
      {"{", kSyntax, false},
      {"{\"enabled\":tru}", kSyntax, false},
      {"{\"enabled\":true,}", kSyntax, false},
      {"{'enabled':true}", kSyntax, false},
      {"{\"enabled\" true}", kSyntax, false},
      {"{enabled:true}", kSyntax, false},
      {"/* c */ {}", kSyntax, false},
      {"{\"endpoint\":\"a\x01\"}", kSyntax, false},
      {"{\"endpoint\":\"a\nb\"}", kSyntax, false},
      {"{\"endpoint\":\"\\x\"}", kSyntax, false},
      {"{\"endpoint\":\"\\u12\"}", kSyntax, false},
      {"{\"n\":01}", kSyntax, false},
      {"{\"n\":1.}", kSyntax, false},
      {"{\"n\":NaN}", kSyntax, false},
      {"{\"n\":1e}", kSyntax, false},
      {"{\"n\":1e999x}", kSyntax, false},
      {"{\"n\":-}", kSyntax, false},
      {"{\"n\":+1}", kSyntax, false},
      {"{\"n\":1e999 1}", kSyntax, false},
      {"{\"n\":1e999.5}", kSyntax, false},
      {"{\"n\":1e999e5}", kSyntax, false},
      {"{\"n\":1e999-1}", kSyntax, false},
      // A huge number keeps its sign, so a stray minus before it stays an error.
      {"{\"n\":--1e999}", kSyntax, false},
      {"--1e999", kSyntax, false},
      {"{\"n\":[--" + std::string(400, '9') + "]}", kSyntax, false},
      {"{\"n\":" + std::string(400, '9') + ".}", kSyntax, false},
      {"{\"n\":" + std::string(400, '9') + "e}", kSyntax, false},
      {"{\"n\":" + std::string(400, '9') + ".5.5}", kSyntax, false},
      {"\xFF{}", kSyntax, false},
      {std::string("{\"enabled\":\0true}", 17), kSyntax, false},
      // Only white space may follow the value.
      {"{} x", kSyntax, false},
      {"{}{}", kSyntax, false},
      {"null null", kSyntax, false},
      {"{}\v", kSyntax, false},
      {std::string("{}\0", 3), "invalid character NUL after the value"},
      {std::string("{} \0 x", 6), "invalid character NUL after the value"},
      {"\xEF\xBB\xBF{}",
       "invalid character U+FEFF (byte order mark) at the beginning of the value"},
      // A syntax error anywhere outweighs an earlier wrong type.
      {"{\"enabled\":\"x\"} }", kSyntax, false},
      {"{\"enabled\":\"x\",", kSyntax, false},
  };
  for (const Failing& c : cases) {
    expectFails(c, unknownKeys::ignore, trailingText::reject);
  }
}

// No row has an unknown key or trailing text, so both option pairs must give the same message. The
// message names the field by its own key, not by the spelling in the text: Start_With_Linux is
// reported as "start_with_linux".
TEST(DecodeJSONObject, WrongTypes) {
  const Failing cases[] = {
      {"[]", "cannot decode array into an object"},
      {"[{\"enabled\":true}]", "cannot decode array into an object"},
      {"\"s\"", "cannot decode string into an object"},
      {"1", "cannot decode number into an object"},
      {"-1.5", "cannot decode number into an object"},
      {"true", "cannot decode bool into an object"},
      {R"({"enabled":"true"})", R"(cannot decode string into field "enabled" of type bool)"},
      {R"({"enabled":1})", R"(cannot decode number into field "enabled" of type bool)"},
      {R"({"enabled":0.5})", R"(cannot decode number into field "enabled" of type bool)"},
      {R"({"Start_With_Linux":[]})",
       R"(cannot decode array into field "start_with_linux" of type bool)"},
      {R"({"endpoint":true})", R"(cannot decode bool into field "endpoint" of type string)"},
      {R"({"endpoint":{}})", R"(cannot decode object into field "endpoint" of type string)"},
      {R"({"device_id":12})", R"(cannot decode number into field "device_id" of type string)"},
      {R"({"enabled":1e999})", R"(cannot decode number into field "enabled" of type bool)"},
      {"1e999", "cannot decode number into an object"},
      // The first fault is the one reported; the rest are still read.
      {R"({"enabled":"x","endpoint":1})",
       R"(cannot decode string into field "enabled" of type bool)"},
      {R"({"enabled":"x","enabled":true})",
       R"(cannot decode string into field "enabled" of type bool)"},
  };
  for (const Failing& c : cases) {
    expectFails(c, unknownKeys::ignore, trailingText::reject);
    expectFails(c, unknownKeys::reject, trailingText::ignore);
  }
}

TEST(DecodeJSONObject, UnknownKeysRejectedWhenAsked) {
  // The fault is noted when the key arrives, before its value is seen, so even {"x":null} fails,
  // and "x" is reported ahead of the later wrong type.
  const Failing failing[] = {
      {R"({"x":1})", R"(unknown field "x")"},
      {R"({"x":null})", R"(unknown field "x")"},
      {R"({"enabled":true,"x":{"enabled":false}})", R"(unknown field "x")"},
      {R"({"device id":"x"})", R"(unknown field "device id")"},
      {R"({"":1})", R"(unknown field "")"},
      {R"({"a\"b<":1})", R"(unknown field "a\"b<")"},
      {R"({"x":1,"enabled":"no"})", R"(unknown field "x")"},
  };
  for (const Failing& c : failing) {
    expectFails(c, unknownKeys::reject, trailingText::reject);
  }
  // A key that matches only by folding counts as known, and so does a known key whose value is
  // null.
  const Decoded decoded[] = {
      {R"({"ENABLED":true,"Endpoint":"e"})", {"", "e", true, false}},
      {R"({"device_id":null})", {}},
      {"null", {}},
      {"{}", {}},
  };
  for (const Decoded& c : decoded) {
    expectDecodes(c, unknownKeys::reject, trailingText::reject);
  }
}

TEST(DecodeJSONObject, TextAfterTheFirstValueIgnoredWhenAsked) {
  // The length 18 is the 16 bytes of the object plus the NUL and the \xFF; a NUL after the value
  // is an error only when trailing text is rejected.
  const Decoded decoded[] = {
      {R"({"enabled":true} garbage)", {"", "", true, false}},
      {R"({"enabled":true}{"enabled":false})", {"", "", true, false}},
      {R"({"enabled":true}{)", {"", "", true, false}},
      {std::string("{\"enabled\":true}\0\xFF", 18), {"", "", true, false}},
      {"null x", {}},
      {"  {}\n\n", {}},
  };
  for (const Decoded& c : decoded) {
    expectDecodes(c, unknownKeys::reject, trailingText::ignore);
  }
  // Ignoring the rest does not excuse an incomplete value. In the row ending in " {" the wrong
  // type is reported, because parsing stops before the stray brace could become a syntax error.
  const Failing failing[] = {
      {"", kSyntax, false},
      {"  ", kSyntax, false},
      {R"({"enabled":tr)", kSyntax, false},
      {R"({"enabled":true)", kSyntax, false},
      {R"({"enabled":true,)", kSyntax, false},
      {"nul", kSyntax, false},
      {"x{}", kSyntax, false},
      {"[1] {}", "cannot decode array into an object"},
      {R"({"enabled":"x"} {)", R"(cannot decode string into field "enabled" of type bool)"},
      {R"({"x":1} garbage)", R"(unknown field "x")"},
      {"\xEF\xBB\xBF{}",
       "invalid character U+FEFF (byte order mark) at the beginning of the value"},
  };
  for (const Failing& c : failing) {
    expectFails(c, unknownKeys::reject, trailingText::ignore);
  }
}

TEST(DecodeJSONObject, KelvinSignFoldsToK) {
  std::string token;
  bool flag = false;
  // Unknown keys are rejected in the calls below, so a key that fails to fold shows up as an error
  // instead of being skipped silently.
  const std::array<jsonField, 2> fields{{{"token", &token}, {"skip", &flag}}};
  ASSERT_TRUE(decodeJSONObject(R"({"to\u212aen":"t","SKIP":true})", fields, unknownKeys::reject,
                               trailingText::reject)
                  .ok());
  EXPECT_EQ(token, "t");
  EXPECT_TRUE(flag);
  // Other look-alikes are different keys.
  Status status =
      decodeJSONObject(R"({"to\u0130en":"t"})", fields, unknownKeys::reject, trailingText::reject);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text,
            "unknown field \"to\xC4\xB0"
            "en\"");
}

TEST(DecodeJSONObject, AnExactMatchBeatsAnEarlierFieldOfTheSameLetters) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  // Lookup tries exact keys over all fields before folding any, so "NAME" passes over the earlier
  // "name". In the last row "Name" puts z into lower by folding, then "name" overwrites it with y,
  // while upper keeps x.
  const Case cases[] = {
      {R"({"NAME":"x"})", "", "x"},
      {R"({"name":"y"})", "y", ""},
      // Without an exact match the first field in order takes it.
      {R"({"Name":"z"})", "z", ""},
      {R"({"NAME":"x","Name":"z","name":"y"})", "y", "x"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case starts from empty strings.
    std::string lower, upper;
    const std::array<jsonField, 2> fields{{{"name", &lower}, {"NAME", &upper}}};
    ASSERT_TRUE(decodeJSONObject(c.text, fields, unknownKeys::reject, trailingText::reject).ok());
    EXPECT_EQ(lower, c.lower) << c.text;
    EXPECT_EQ(upper, c.upper) << c.text;
  }
}

TEST(DecodeJSONObject, SyntaxErrorTextIsReadable) {
  Result<Record> got = decode("{\"enabled\":true} x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text.find("[json.exception"), std::string::npos) << got.error().text;
  // The object takes columns 1 to 16 and the space 17, so the stray x is at 18.
  EXPECT_NE(got.error().text.find("column 18"), std::string::npos) << got.error().text;
}

}  // namespace
}  // namespace tormel::localstate
