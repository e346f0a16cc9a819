// validateEndpoint on arbitrary text: one of its two messages or
// acceptance, and acceptance only for what the rule allows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "localstate/endpoint.h"

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The same text with the scheme's letters in upper case; unchanged when it
// does not begin with a scheme.
std::string schemeUpper(std::string_view text) {
  std::string out(text);
  const std::size_t colon = out.find(':');
  if (colon == std::string::npos || colon == 0) {
    return out;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = out[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) {
      return out;
    }
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') {
      out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tormel;
  const std::string_view text = fuzz::asText(data, size);
  const Status verdict = localstate::validateEndpoint(text);
  const Status upper = localstate::validateEndpoint(schemeUpper(text));
  TORMEL_FUZZ_CHECK(verdict.ok() == upper.ok());
  if (!verdict) {
    const std::string& why = verdict.error().text;
    TORMEL_FUZZ_CHECK(why == localstate::kEndpointInvalid ||
                      why == localstate::kEndpointNeedsHttps);
    TORMEL_FUZZ_CHECK(why == upper.error().text);
    return 0;
  }

  // Accepted: an https URL with an authority, or http to a loopback name.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    TORMEL_FUZZ_CHECK(byte > 0x20 && byte < 0x7f);
  }
  const std::string lower = lowered(text);
  if (lower.starts_with("https://")) {
    return 0;
  }
  TORMEL_FUZZ_CHECK(lower.starts_with("http://"));
  const std::string_view rest = std::string_view(lower).substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  TORMEL_FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  const bool loopback = authority == "localhost" || authority.starts_with("localhost:") ||
                        authority == "127.0.0.1" || authority.starts_with("127.0.0.1:") ||
                        authority == "[::1]" || authority.starts_with("[::1]:");
  TORMEL_FUZZ_CHECK(loopback);
  return 0;
}
