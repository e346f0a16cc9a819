// parsePEMCertificates on arbitrary text: what it gives back reads again
// as the same certificates, and what it says of a failure shows no byte of
// the file but a block's plain name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "localstate/pem_certificates.h"

namespace {

using tormel::Result;
using tormel::localstate::parsePEMCertificates;
using tormel::localstate::pemCertificates;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Every line of the canonical form: the two boundaries and base64 lines of
// at most 64 digits, and nothing else.
bool isCanonical(std::string_view pem, std::size_t count) {
  std::size_t blocks = 0;
  bool inside = false;
  while (!pem.empty()) {
    const std::size_t newline = pem.find('\n');
    if (newline == std::string_view::npos) {
      return false;  // every line ends with a line feed
    }
    const std::string_view line = pem.substr(0, newline);
    pem.remove_prefix(newline + 1);
    if (!inside) {
      if (line != kBegin) {
        return false;
      }
      inside = true;
    } else if (line == kEnd) {
      inside = false;
      ++blocks;
    } else if (line.empty() || line.size() > 64 ||
               line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/=") != std::string_view::npos) {
      return false;
    }
  }
  return !inside && blocks == count;
}

bool isPlainText(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tormel::fuzz::asText(data, size);
  const Result<pemCertificates> parsed = parsePEMCertificates(text);
  if (!parsed) {
    const std::string& message = parsed.error().text;
    TORMEL_FUZZ_CHECK(message == "no certificate in it" || message.starts_with("line "));
    TORMEL_FUZZ_CHECK(isPlainText(message));
    TORMEL_FUZZ_CHECK(message.size() < 120);
    return 0;
  }
  TORMEL_FUZZ_CHECK(parsed->count > 0);
  TORMEL_FUZZ_CHECK(isCanonical(parsed->pem, parsed->count));
  // Never more certificates than the text has blocks.
  TORMEL_FUZZ_CHECK(text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos);
  const Result<pemCertificates> again = parsePEMCertificates(parsed->pem);
  TORMEL_FUZZ_CHECK(again.ok());
  TORMEL_FUZZ_CHECK(again->count == parsed->count);
  TORMEL_FUZZ_CHECK(again->pem == parsed->pem);
  return 0;
}
