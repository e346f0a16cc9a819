/*
 * Turns a token file into a checked token and decides whether an Authorization field names it.
 * readTokenFile() reads the file and leaves the rules to tokenOfText(), adding the path to its
 * errors. set() and admits() both go through digestOf(), so SHA-256 digests are compared, under
 * the one mutex that guards digest_.
 */
#include "read/read_token.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/sys.h"
#include "base/text.h"

namespace tormel::collector {
namespace {

std::optional<readToken::digest> digestOf(std::string_view text) {
  readToken::digest made{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), made.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != made.size()) {
    return std::nullopt;
  }
  return made;
}

std::string_view asText(const readToken::digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Result<std::string> tokenOfText(std::string_view content) {
  if (content.ends_with('\n')) {
    content.remove_suffix(1);
  }
  for (char c : content) {
    // Bytes past ASCII are refused whether char is signed or not: they are either negative, and so
    // below 0x21, or above 0x7e.
    if (c < 0x21 || c > 0x7e) {
      return makeError(
          "holds a character that is not printable ASCII (a space, a control "
          "character, a second line)",
          EINVAL);
    }
  }
  if (content.size() < kMinimumTokenLength) {
    return makeError(fmt::format("holds {} characters, fewer than the {} a token needs",
                                 content.size(), kMinimumTokenLength),
                     EINVAL);
  }
  if (content.size() > kMaximumTokenLength) {
    return makeError(fmt::format("holds more than {} characters", kMaximumTokenLength), EINVAL);
  }
  return std::string(content);
}

Result<std::string> readTokenFile(const std::string& path) {
  // One byte beyond the longest token leaves room for its final newline.
  auto content = sys::readWholeFile(path, kMaximumTokenLength + 1);
  if (!content) {
    return makeError("read token: " + content.error().text, content.error().code);
  }
  auto token = tokenOfText(*content);
  if (!token) {
    return makeError("read token: " + path + " " + token.error().text, EINVAL);
  }
  return token;
}

void readToken::set(std::string_view token) {
  // Hashed before the lock is taken, to keep the lock short. If hashing fails, the stored digest
  // becomes empty and admits() refuses everyone.
  auto made = digestOf(token);
  std::lock_guard lock(mu_);
  digest_ = made;
}

bool readToken::admits(const std::optional<std::string>& authorization) const {
  if (!authorization) {
    return false;
  }
  std::string_view field = text::trimBlanks(*authorization);
  constexpr std::string_view scheme = "bearer";
  // The size test comes first because field[scheme.size()] is read below: "Bearer" alone has 6
  // characters and no index 6.
  if (field.size() <= scheme.size() ||
      !text::equalsIgnoringAsciiCase(field.substr(0, scheme.size()), scheme) ||
      (field[scheme.size()] != ' ' && field[scheme.size()] != '\t')) {
    return false;
  }
  const std::string_view offered = text::trimBlanks(field.substr(scheme.size()));
  const auto offeredDigest = digestOf(offered);
  std::lock_guard lock(mu_);
  if (!digest_ || !offeredDigest) {
    return false;
  }
  return text::constantTimeEquals(asText(*offeredDigest), asText(*digest_));
}

}  // namespace tormel::collector
