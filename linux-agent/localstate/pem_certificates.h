#pragma once

// The certificates of a PEM file (RFC 7468), checked by hand: the command
// line counts them without a TLS library, and what the report client hands
// to one holds nothing this did not check.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::localstate {

struct pemCertificates {
  std::size_t count = 0;
  // Every certificate again, decoded and encoded afresh: base64 in lines
  // of 64 between its BEGIN and END lines, with nothing between blocks.
  std::string pem;
};

// The "CERTIFICATE" blocks of text, each the base64 of one DER-encoded
// X.509 structure (a SEQUENCE of a SEQUENCE, a SEQUENCE and a BIT STRING,
// filling it exactly). Text outside the blocks is passed over, as bundles
// carry comments; any other kind of block, a BEGIN without its END or an
// END without its BEGIN fails. The error says what is wrong and where:
// "no certificate in it", "line 3: BEGIN CERTIFICATE without its END",
// "line 3: a PRIVATE KEY block, not a certificate", "line 3: the
// certificate is not valid base64", "line 3: the certificate is not an
// X.509 structure". Text of the file itself appears in an error only as a
// block's name of capital letters, digits and spaces.
Result<pemCertificates> parsePEMCertificates(std::string_view text);

}  // namespace tormel::localstate
