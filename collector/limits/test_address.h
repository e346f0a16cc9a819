#pragma once

// For the tests: an address from its text, failing the test when the text
// is no address.

#include <string_view>

#include <gtest/gtest.h>

#include "limits/address.h"

namespace tormel::collector {

inline ipAddress address(std::string_view text) {
  auto parsed = parseIpAddress(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(ipAddress{});
}

}  // namespace tormel::collector
