#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "localstate/json_text.h"
#include "localstate/paths.h"
#include "result.h"

namespace tormel::cli {

// The whole exchange with the agent (connect, send, wait, read) ends by then.
inline constexpr std::chrono::seconds kLocalAgentLimit{3};

// How much of a refusal's body the error shows.
inline constexpr std::size_t kKeptAnswerBytes = 512;

// Where a request goes, with host and port as the session URL writes them.
struct destination {
  std::string authority;   // "127.0.0.1:43111", or "127.0.0.1" without a port
  std::string hostHeader;  // the same, without a colon that has no port after it
  std::string portText;    // the port to dial as written; "80" when there is none
};

// The session URL's destination: an http URL whose host is written
// 127.0.0.1, else "invalid local agent session".
Result<destination> destinationOf(std::string_view url);

// Posts body as compact JSON to path on the agent named in the session file,
// with the session's token in the header. Success means a 2xx answer; any
// other answer is an error holding its status and the first bytes of its
// body, and failures to read the session, to connect or to finish in time
// come back with their own texts.
Status postLocal(std::string_view path, const localstate::json& body,
                 const localstate::paths& where);

}  // namespace tormel::cli
