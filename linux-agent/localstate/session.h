#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/json_text.h"

namespace tormel::localstate {

// What a running agent leaves in session.json for the command line: the
// page's address with the token, the token alone, and who started it:
// "manager" (the user service manager) or "itself" (by hand, or by the
// command line where no manager runs); empty in a file of an older agent.
struct session {
  std::string URL;
  std::string Token;
  std::string StartedBy;

  bool operator==(const session&) const = default;
};

// The record as JSON, keys "url", "token", then "started_by" when it is set.
json sessionJSON(const session& value);

// Decodes session.json's text into a fresh record: keys match without
// regard to letter case, unknown keys are ignored, wrong types fail.
Result<session> decodeSession(std::string_view text);

// How every page address the agent writes begins; the port follows.
inline constexpr std::string_view kPageAddressPrefix = "http://127.0.0.1:";

// The page's address with the token, as the agent writes it in the session.
std::string sessionURL(unsigned short port, std::string_view token);

// The page's address with a one-time ticket in place of the token.
std::string ticketURL(unsigned short port, std::string_view ticket);

// Where a request goes, with host and port as the session URL writes them.
struct destination {
  std::string authority;   // "127.0.0.1:43111", or "127.0.0.1" without a port
  std::string hostHeader;  // the same, without a colon that has no port after it
  std::string portText;    // the port to dial as written; "80" when there is none
};

// The session URL's destination: an http URL whose host is written
// 127.0.0.1, else "invalid local agent session".
Result<destination> destinationOf(std::string_view url);

// The port of a settings page address: the rule of destinationOf, no user
// part, and a port written out as a number from 1 to 65535.
Result<unsigned short> pagePort(std::string_view url);

// A port as written in a destination; the grammar allows only digits, the
// number may still be out of range.
std::optional<unsigned short> portNumber(std::string_view text);

}  // namespace tormel::localstate
