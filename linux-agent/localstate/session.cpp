#include "localstate/session.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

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
  if (!value.StartedBy.empty()) {
    record["started_by"] = value.StartedBy;
  }
  return record;
}

Result<session> decodeSession(std::string_view text) {
  session decoded;
  const std::array<jsonField, 3> fields{{
      {"url", &decoded.URL},
      {"token", &decoded.Token},
      {"started_by", &decoded.StartedBy},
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

// Not url_view::port_number(): in this Boost.URL a port of six digits or
// more can wrap around to a number in range (108080 reads as 42544).
std::optional<unsigned short> portNumber(std::string_view text) {
  std::uint16_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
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
