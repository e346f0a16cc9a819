#include "localstate/session.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "localstate/json_decode.h"
#include "localstate/url.h"

namespace tormel::localstate {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr const char* kInvalidSession = "invalid local agent session";

}  // namespace

json sessionJSON(const session& value) {
  json record;
  record["url"] = value.URL;
  record["token"] = value.Token;
  return record;
}

Result<session> decodeSession(std::string_view text) {
  session decoded;
  const std::array<jsonField, 2> fields{{
      {"url", &decoded.URL},
      {"token", &decoded.Token},
  }};
  TORMEL_TRY(decodeJSONObject(text, fields, unknownKeys::ignore, trailingText::reject));
  return decoded;
}

std::string sessionURL(unsigned short port, std::string_view token) {
  return fmt::format("{}{}/?token={}", kPageAddressPrefix, port, token);
}

std::string ticketURL(unsigned short port, std::string_view ticket) {
  return fmt::format("{}{}/?ticket={}", kPageAddressPrefix, port, ticket);
}

std::optional<unsigned short> portNumber(std::string_view text) {
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<unsigned short>(value);
}

Result<destination> destinationOf(std::string_view url) {
  auto parsed = parseURI(url);
  if (!parsed || !text::equalsIgnoringAsciiCase(parsed->scheme(), "http") ||
      !parsed->has_authority() || parsed->encoded_host() != kLoopback) {
    return makeError(kInvalidSession);
  }
  destination where{std::string(kLoopback), std::string(kLoopback), "80"};
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    where.authority.push_back(':');
    where.authority.append(port);
    if (!port.empty()) {
      where.hostHeader = where.authority;
      where.portText = port;
    }
  }
  return where;
}

Result<unsigned short> pagePort(std::string_view url) {
  TORMEL_TRY_ASSIGN(const destination to, destinationOf(url));
  // A page address is handed on whole, so a user part would go with it.
  if (parseURI(url)->has_userinfo()) {
    return makeError(kInvalidSession);
  }
  // Without a port written out the host header has none either.
  const auto port = to.hostHeader == kLoopback ? std::nullopt : portNumber(to.portText);
  if (!port || *port == 0) {
    return makeError(kInvalidSession);
  }
  return *port;
}

}  // namespace tormel::localstate
