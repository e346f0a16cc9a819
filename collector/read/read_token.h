#pragma once

// The bearer token that guards the read side unless --public-summary opens
// it. It comes from a file (LoadCredential= hands one to the service), read
// at the start and again on SIGHUP. The file holds the token and at most one
// final newline; the token is at least kMinimumTokenLength printable ASCII
// characters (no space, no control character), at most kMaximumTokenLength.
// Only a digest of it is kept, and a request's token is compared with it in
// constant time, so neither its length nor where a guess went wrong shows
// in the time an answer takes. The token is never logged.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::collector {

inline constexpr std::size_t kMinimumTokenLength = 32;
inline constexpr std::size_t kMaximumTokenLength = 1024;

// The token of a file's content, or why the content is none.
Result<std::string> tokenOfText(std::string_view content);

// The token a file holds; errors name the file, never its content.
Result<std::string> readTokenFile(const std::string& path);

class readToken {
 public:
  using digest = std::array<unsigned char, 32>;

  // Replaces the token in force; any thread.
  void set(std::string_view token);

  // Whether an Authorization field names the token in force: "Bearer"
  // (any letter case), blanks, and the token. False before any set().
  bool admits(const std::optional<std::string>& authorization) const;

 private:
  mutable std::mutex mu_;
  std::optional<digest> digest_;
};

}  // namespace tormel::collector
