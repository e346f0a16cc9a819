#include "localstate/pem_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_servers.h"
#include "testsupport.h"

namespace tormel::localstate {
namespace {

using tormel::testing::readFile;
using tormel::testing::tempDir;

constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEnd = "-----END CERTIFICATE-----";

// Certificates as openssl writes them: base64 in lines of 64, the form the
// parser gives back.
class PemCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::makeCertificates(dir_.path(), {});
    ASSERT_TRUE(made);
    ca_ = readFile(made->caFile);
    server_ = readFile(made->certFile);
  }

  // The base64 of a certificate, without its boundary lines or breaks.
  static std::string digitsOf(const std::string& pem) {
    std::string digits;
    const std::size_t start = pem.find('\n') + 1;
    for (std::size_t i = start; i < pem.find(kEnd); ++i) {
      if (pem[i] != '\n') {
        digits.push_back(pem[i]);
      }
    }
    return digits;
  }

  tempDir dir_;
  std::string ca_;
  std::string server_;
};

TEST_F(PemCertificates, CertificatesComeBackInTheirCanonicalForm) {
  ASSERT_THAT(ca_, ::testing::StartsWith(std::string(kBegin) + "\n"));
  std::string rewrapped = "# a comment, as bundles carry\n\n  " + std::string(kBegin) + "  \r\n";
  const std::string digits = digitsOf(server_);
  for (std::size_t i = 0; i < digits.size(); i += 76) {
    rewrapped += digits.substr(i, 76) + "\r\n";
  }
  rewrapped += std::string(kEnd) + "\r\n";
  const std::string oneLine = std::string(kBegin) + "\n" + digitsOf(ca_) + "\n" + kEnd;
  const std::string spaced =
      std::string(kBegin) + "\n" + digitsOf(ca_).insert(10, " \t ") + "\n" + kEnd + "\n";

  struct row {
    const char* name;
    std::string text;
    std::size_t count;
    std::string pem;
  };
  const std::vector<row> rows = {
      {"as openssl writes it", ca_, 1, ca_},
      {"a bundle with text between", ca_ + "\nSubject: the server\n" + server_ + "trailing words",
       2, ca_ + server_},
      {"other line lengths, CRLF and blanks", rewrapped, 1, server_},
      {"all in one line, without a final break", oneLine, 1, ca_},
      {"white space inside the base64", spaced, 1, ca_},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<pemCertificates> parsed = parsePEMCertificates(r.text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->count, r.count);
    EXPECT_EQ(parsed->pem, r.pem);
    // What comes out reads back the same.
    Result<pemCertificates> again = parsePEMCertificates(parsed->pem);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->pem, parsed->pem);
  }
}

TEST_F(PemCertificates, AnythingButWholeCertificateBlocksFailsWithWhereAndWhat) {
  const std::string digits = digitsOf(ca_);
  auto block = [](const std::string& body) {
    return std::string(kBegin) + "\n" + body + "\n" + kEnd + "\n";
  };
  const std::string cut = digits.substr(0, digits.size() - 8);
  const std::size_t caLines = static_cast<std::size_t>(std::count(ca_.begin(), ca_.end(), '\n'));

  struct row {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<row> rows = {
      {"empty", "", "no certificate in it"},
      {"comments only", "# nothing here\n\n", "no certificate in it"},
      {"BEGIN without END", std::string(kBegin) + "\n" + digits + "\n",
       "line 1: BEGIN CERTIFICATE without its END"},
      {"BEGIN inside a block", "\n" + std::string(kBegin) + "\n" + ca_,
       "line 2: BEGIN CERTIFICATE without its END"},
      {"END alone", std::string(kEnd) + "\n", "line 1: END without its BEGIN CERTIFICATE"},
      {"END of another kind", std::string(kBegin) + "\n" + digits + "\n-----END X509 CRL-----\n",
       "line 3: END without its BEGIN CERTIFICATE"},
      {"a private key", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
       "line 1: a PRIVATE KEY block, not a certificate"},
      {"a trusted certificate", "-----BEGIN TRUSTED CERTIFICATE-----\n",
       "line 1: a TRUSTED CERTIFICATE block, not a certificate"},
      {"a name that is not shown", "\n-----BEGIN \x1b[31mEVIL-----\n",
       "line 2: a block of another kind, not a certificate"},
      {"a character off the alphabet", block(digits.substr(0, 8) + "!" + digits.substr(9)),
       "line 1: the certificate is not valid base64"},
      {"a length off four", block(digits.substr(1)), "line 1: the certificate is not valid base64"},
      {"padding in the middle", block("AA==" + digits),
       "line 1: the certificate is not valid base64"},
      {"three padding digits", block("A==="), "line 1: the certificate is not valid base64"},
      {"not a certificate", block("aGVsbG8="), "line 1: the certificate is not an X.509 structure"},
      {"an empty block", block(""), "line 1: the certificate is not an X.509 structure"},
      {"cut short", block(cut), "line 1: the certificate is not an X.509 structure"},
      {"a good one, then a bad one", ca_ + "\n" + block("aGVsbG8="),
       "line " + std::to_string(caLines + 2) + ": the certificate is not an X.509 structure"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<pemCertificates> parsed = parsePEMCertificates(r.text);
    ASSERT_FALSE(parsed) << parsed->count;
    EXPECT_EQ(parsed.error().text, r.error);
  }
}

// DER lengths: the long forms up to four bytes, never the indefinite one,
// and never past the end of what holds them.
TEST(PemCertificateShape, LengthsAreReadInTheirDefiniteForms) {
  auto pemOf = [](const std::string& der) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = std::string(kBegin) + "\n";
    for (std::size_t i = 0; i < der.size(); i += 3) {
      unsigned group = 0;
      const std::size_t taken = std::min<std::size_t>(3, der.size() - i);
      for (std::size_t k = 0; k < 3; ++k) {
        group = (group << 8) | (k < taken ? static_cast<unsigned char>(der[i + k]) : 0U);
      }
      for (std::size_t k = 0; k < 4; ++k) {
        out.push_back(k <= taken ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=');
      }
    }
    return out + "\n" + kEnd + "\n";
  };
  // SEQUENCE { SEQUENCE {}, SEQUENCE {}, BIT STRING { 0 } } in various forms.
  const std::string inner = std::string("\x30\x00\x30\x00\x03\x01\x00", 7);
  struct row {
    const char* name;
    std::string der;
    bool certificate;
  };
  const std::vector<row> rows = {
      {"short form", std::string("\x30\x07", 2) + inner, true},
      {"one length byte", std::string("\x30\x81\x07", 3) + inner, true},
      {"four length bytes", std::string("\x30\x84\x00\x00\x00\x07", 6) + inner, true},
      {"five length bytes", std::string("\x30\x85\x00\x00\x00\x00\x07", 7) + inner, false},
      {"indefinite", std::string("\x30\x80", 2) + inner + std::string("\x00\x00", 2), false},
      {"longer than what is there", std::string("\x30\x08", 2) + inner, false},
      {"a huge length", std::string("\x30\x84\xff\xff\xff\xff", 6) + inner, false},
      {"a SET outside", std::string("\x31\x07", 2) + inner, false},
      {"two parts only", std::string("\x30\x04\x30\x00\x30\x00", 6), false},
      {"a byte after the end", std::string("\x30\x07", 2) + inner + std::string("\x00", 1), false},
      {"a fourth part", std::string("\x30\x09", 2) + inner + std::string("\x05\x00", 2), false},
      {"an inner part past the outer end", std::string("\x30\x07\x30\x00\x30\x00\x03\x02\x00", 9),
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<pemCertificates> parsed = parsePEMCertificates(pemOf(r.der));
    EXPECT_EQ(parsed.ok(), r.certificate) << (parsed ? "" : parsed.error().text);
  }
}

}  // namespace
}  // namespace tormel::localstate
