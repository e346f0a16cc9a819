/*
 * Checks that a settings update written as compact JSON decodes to the same three fields, and
 * which bodies the decoder accepts or refuses.
 */
#include "localstate/settings_update.h"

#include <gtest/gtest.h>

#include <string>

namespace tormel::localstate {
namespace {

TEST(SettingsUpdate, WhatTheCommandLineWritesTheAgentReads) {
  const settingsUpdate sent{true, false, "https://example.invalid/report"};
  const std::string body = encodeJSON(encodeSettingsUpdate(sent), jsonLayout::compact);
  EXPECT_EQ(
      body,
      R"({"enabled":true,"start_with_linux":false,"endpoint":"https://example.invalid/report"})");
  auto read = decodeSettingsUpdate(body);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read->Enabled, sent.Enabled);
  EXPECT_EQ(read->StartWithLinux, sent.StartWithLinux);
  EXPECT_EQ(read->Endpoint, sent.Endpoint);
}

// Only acceptance is checked, not the decoded values. An unknown key or a string in place of a
// boolean is refused, while text after the closing brace is accepted.
TEST(SettingsUpdate, UnknownKeysAndWrongTypesFailNullLeavesAFieldAlone) {
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"enabled":true,"device_id":"x"})", false},
      {R"({"enabled":"yes"})", false},
      {R"({"endpoint":null,"enabled":null})", true},
      {R"({"enabled":true} trailing)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeSettingsUpdate(c.body).ok(), c.ok) << c.body;
  }
}

}  // namespace
}  // namespace tormel::localstate
