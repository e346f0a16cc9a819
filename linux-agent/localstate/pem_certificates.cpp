#include "localstate/pem_certificates.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace tormel::localstate {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 64;

// The value of each base64 digit, or -1.
constexpr std::array<int, 256> kDigitValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return values;
}();

// The bytes of base64 text from which white space has been taken out, or
// nothing when it is not base64: a length that is not a multiple of four,
// a character off the alphabet, or padding anywhere but at the end.
std::optional<std::string> decodeBase64(std::string_view digits) {
  if (digits.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < digits.size() && digits[digits.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string bytes;
  bytes.reserve(digits.size() / 4 * 3);
  unsigned buffered = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits.size() - padding; ++i) {
    const int value = kDigitValues[static_cast<unsigned char>(digits[i])];
    if (value < 0) {
      return std::nullopt;
    }
    buffered = (buffered << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffered >> bits) & 0xFF));
    }
  }
  return bytes;
}

void appendBase64Lines(std::string& out, std::string_view bytes) {
  std::string digits;
  digits.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t taken = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < taken ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      digits.push_back(k <= taken ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  for (std::size_t i = 0; i < digits.size(); i += kLineLength) {
    out.append(digits.substr(i, kLineLength));
    out.push_back('\n');
  }
}

// One DER element: its tag and where its content lies.
struct derElement {
  unsigned char tag = 0;
  std::size_t contentStart = 0;
  std::size_t end = 0;
};

// The element that starts at `at` and ends within `limit`, in DER's
// definite length forms of up to four length bytes.
std::optional<derElement> elementAt(std::string_view der, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) {
    return std::nullopt;
  }
  derElement element;
  element.tag = static_cast<unsigned char>(der[at]);
  const auto first = static_cast<unsigned char>(der[at + 1]);
  std::size_t length = first;
  std::size_t header = 2;
  if (first >= 0x80) {
    const std::size_t lengthBytes = first & 0x7FU;
    if (lengthBytes == 0 || lengthBytes > 4 || at + 2 + lengthBytes > limit) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      length = (length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    }
    header += lengthBytes;
  }
  element.contentStart = at + header;
  if (length > limit - element.contentStart) {
    return std::nullopt;
  }
  element.end = element.contentStart + length;
  return element;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kBitString = 0x03;

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
// signatureValue }, the outer one filling der and the three filling it.
bool isCertificateShape(std::string_view der) {
  const auto outer = elementAt(der, 0, der.size());
  if (!outer || outer->tag != kSequence || outer->end != der.size()) {
    return false;
  }
  std::size_t at = outer->contentStart;
  for (const unsigned char tag : {kSequence, kSequence, kBitString}) {
    const auto part = elementAt(der, at, outer->end);
    if (!part || part->tag != tag) {
      return false;
    }
    at = part->end;
  }
  return at == outer->end;
}

// A block's name as it may be shown: capital letters, digits and spaces.
bool isShowableLabel(std::string_view label) {
  if (label.empty() || label.size() > 40) {
    return false;
  }
  for (const char c : label) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) {
      return false;
    }
  }
  return true;
}

// The name of a boundary line ("-----BEGIN NAME-----"), or nothing.
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view kind) {
  if (!line.starts_with(kind) || !line.ends_with(kDashes) ||
      line.size() < kind.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(kind.size(), line.size() - kind.size() - kDashes.size());
}

Error at(std::size_t line, std::string_view what) {
  return makeError(fmt::format("line {}: {}", line, what));
}

}  // namespace

Result<pemCertificates> parsePEMCertificates(std::string_view text) {
  pemCertificates found;
  std::size_t blockLine = 0;  // where the open block began, 0 outside one
  std::string digits;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++lineNumber;
    const std::string_view line = text::trimAsciiSpace(raw);

    if (const auto label = boundaryLabel(line, kBegin)) {
      if (blockLine != 0) {
        return at(blockLine, "BEGIN CERTIFICATE without its END");
      }
      if (*label != kCertificateLabel) {
        return at(lineNumber, isShowableLabel(*label)
                                  ? fmt::format("a {} block, not a certificate", *label)
                                  : std::string("a block of another kind, not a certificate"));
      }
      blockLine = lineNumber;
      digits.clear();
      continue;
    }
    if (const auto label = boundaryLabel(line, kEnd)) {
      if (blockLine == 0 || *label != kCertificateLabel) {
        return at(lineNumber, "END without its BEGIN CERTIFICATE");
      }
      const std::optional<std::string> der = decodeBase64(digits);
      if (!der) {
        return at(blockLine, "the certificate is not valid base64");
      }
      if (!isCertificateShape(*der)) {
        return at(blockLine, "the certificate is not an X.509 structure");
      }
      found.pem.append(kBegin).append(kCertificateLabel).append(kDashes).push_back('\n');
      appendBase64Lines(found.pem, *der);
      found.pem.append(kEnd).append(kCertificateLabel).append(kDashes).push_back('\n');
      ++found.count;
      blockLine = 0;
      continue;
    }
    if (blockLine != 0) {
      for (const char c : line) {
        if (!text::isAsciiSpace(c)) {
          digits.push_back(c);
        }
      }
    }
  }
  if (blockLine != 0) {
    return at(blockLine, "BEGIN CERTIFICATE without its END");
  }
  if (found.count == 0) {
    return makeError("no certificate in it");
  }
  return found;
}

}  // namespace tormel::localstate
