#include "localstate/json_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::localstate {
namespace {

TEST(EncodeJSON, IndentedLayoutByteForByte) {
  json record;
  record["device_id"] = "0123456789abcdef0123456789abcdef";
  record["endpoint"] = "https://h.example/api/ram/report";
  record["enabled"] = true;
  record["start_with_linux"] = false;
  EXPECT_EQ(encodeJSON(record, jsonLayout::indented),
            "{\n"
            "  \"device_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"endpoint\": \"https://h.example/api/ram/report\",\n"
            "  \"enabled\": true,\n"
            "  \"start_with_linux\": false\n"
            "}");
  EXPECT_EQ(encodeJSON(record, jsonLayout::compact),
            "{\"device_id\":\"0123456789abcdef0123456789abcdef\","
            "\"endpoint\":\"https://h.example/api/ram/report\",\"enabled\":true,"
            "\"start_with_linux\":false}");
}

// Holds because json is the library's ordered_json; its default object type sorts keys and would
// give a, m, z here.
TEST(EncodeJSON, KeysKeepTheirInsertionOrder) {
  json record;
  record["z"] = 1;
  record["a"] = 2;
  record["m"] = 3;
  EXPECT_EQ(encodeJSON(record, jsonLayout::compact), "{\"z\":1,\"a\":2,\"m\":3}");
}

TEST(EncodeJSON, EmptyAndNestedValues) {
  struct Case {
    json value;
    const char* indented;
    const char* compact;
  };
  // Empty containers stay on one line even when indented. 18446744073709551615 is 2^64 - 1, the
  // largest unsigned 64-bit value: it would come out changed if it passed through a double or a
  // signed integer.
  const Case cases[] = {
      {json::object(), "{}", "{}"},
      {json::array(), "[]", "[]"},
      {json{{"a", json::array({1, 2})}, {"b", json::object()}},
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}", "{\"a\":[1,2],\"b\":{}}"},
      {json(nullptr), "null", "null"},
      {json(18446744073709551615ull), "18446744073709551615", "18446744073709551615"},
      {json(-3), "-3", "-3"},
      {json("x"), "\"x\"", "\"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeJSON(c.value, jsonLayout::indented), c.indented);
    EXPECT_EQ(encodeJSON(c.value, jsonLayout::compact), c.compact);
  }
}

TEST(EncodeJSON, EscapesForHtmlAndJavaScript) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Literals are split before b and c because those letters are hex digits, and \xA8b would be
  // read as one escape. The explicit lengths let a string hold a NUL byte. 0x7F comes out raw:
  // JSON does not require it to be escaped, and the markup-only pass skips it.
  const Case cases[] = {
      {"<script>&amp;</script>", "\"\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "\"a\\u2028b\\u2029c\""},
      // Other characters of the same lead byte stay UTF-8.
      {"\xE2\x80\xA6 \xE2\x82\xAC", "\"\xE2\x80\xA6 \xE2\x82\xAC\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeJSON(json(c.in), jsonLayout::compact), c.out);
    // A lone string has no nesting to indent, so both layouts must give the same text.
    EXPECT_EQ(encodeJSON(json(c.in), jsonLayout::indented), c.out);
  }
}

// Raw text for a quoted script string: besides what ends markup, whatever
// ends or changes the literal. Each row also says what the markup-only mode
// leaves of it.
TEST(EscapeForScript, WholeLiteralAndMarkupOnly) {
  struct row {
    std::string in;
    std::string whole;
    std::string markup;
  };
  // A lone backslash is doubled in the whole literal but kept in markup-only mode, where it may
  // already begin a JSON escape that doubling would break. The row starting with \0 needs its
  // length of 4, since a plain C string would end at once and test nothing.
  const std::vector<row> rows = {
      {"0123456789abcdefABCDEF", "0123456789abcdefABCDEF", "0123456789abcdefABCDEF"},
      {"", "", ""},
      {"\\", "\\\\", "\\"},
      {"'", "\\u0027", "'"},
      {"\"", "\\u0022", "\""},
      {"</script>", "\\u003c\\u002fscript\\u003e", "\\u003c/script\\u003e"},
      {"&", "\\u0026", "\\u0026"},
      {"a+b=c", "a\\u002bb\\u003dc", "a+b=c"},
      {"`", "\\u0060", "`"},
      {"line\nfeed\rreturn", "line\\nfeed\\rreturn", "line\nfeed\rreturn"},
      {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f",
       std::string("\0\x01\x1f\x7f", 4)},
      {"\t", "\\u0009", "\t"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029", "\\u2028|\\u2029"},
      // A cut-off sequence of the same lead byte stays as it is.
      {"\xE2\x80", "\xE2\x80", "\xE2\x80"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto& each : rows) {
    EXPECT_EQ(escapeForScript(each.in, scriptEscape::wholeLiteral), each.whole) << each.in;
    EXPECT_EQ(escapeForScript(each.in, scriptEscape::markupOnly), each.markup) << each.in;
  }
}

// The escape runs over the finished JSON text, not over single values, so it reaches keys by the
// same path.
TEST(EncodeJSON, KeysAreEscapedToo) {
  json record;
  record["<k>"] = "&";
  EXPECT_EQ(encodeJSON(record, jsonLayout::indented), "{\n  \"\\u003ck\\u003e\": \"\\u0026\"\n}");
}

TEST(EncodeJSON, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The number of replacement characters is part of the expectation: a cut-off \xC3 gives one,
  // while \xC0\xAF gives two and the encoded surrogate \xED\xA0\x80 three, one for each byte.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"x\xC0\xAF", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // The failure message needs the replace handler too, since a default dump throws on invalid
    // UTF-8; the true argument keeps the message plain ASCII.
    EXPECT_EQ(encodeJSON(json(c.in), jsonLayout::compact), c.out)
        << "input bytes " << json(c.in).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace tormel::localstate
