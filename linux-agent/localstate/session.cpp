#include "localstate/session.h"

#include <array>

#include "localstate/json_decode.h"

namespace tormel::localstate {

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

}  // namespace tormel::localstate
