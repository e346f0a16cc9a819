// The session file as send and contribute read it: decoded, then its URL
// turned into the request's destination, without connecting anywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/local_client.h"
#include "fuzz_support.h"
#include "localstate/json_text.h"
#include "localstate/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tormel;
  Result<localstate::session> current = localstate::decodeSession(fuzz::asText(data, size));
  if (!current) {
    return 0;
  }
  // The agent's own writer and this reader agree on every record.
  const std::string written =
      localstate::encodeJSON(localstate::sessionJSON(*current), localstate::jsonLayout::indented);
  Result<localstate::session> reread = localstate::decodeSession(written);
  TORMEL_FUZZ_CHECK(reread.ok() && *reread == *current);

  Result<localstate::destination> to = localstate::destinationOf(current->URL);
  if (!to) {
    TORMEL_FUZZ_CHECK(to.error().text == "invalid local agent session");
    return 0;
  }
  const std::string_view authority = to->authority;
  TORMEL_FUZZ_CHECK(authority == "127.0.0.1" || authority.starts_with("127.0.0.1:"));
  TORMEL_FUZZ_CHECK(to->hostHeader == "127.0.0.1" || to->hostHeader == to->authority);
  TORMEL_FUZZ_CHECK(!to->portText.empty());
  for (char c : to->portText) {
    TORMEL_FUZZ_CHECK(c >= '0' && c <= '9');
  }
  // The request line and Host header are built from these: nothing in
  // them may end a line.
  for (char c : to->authority) {
    TORMEL_FUZZ_CHECK(c != '\r' && c != '\n' && c != ' ');
  }
  return 0;
}
