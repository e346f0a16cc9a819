#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "localstate/json_text.h"
#include "localstate/paths.h"
#include "localstate/session.h"

namespace tormel::cli {

// The whole exchange with the agent (connect, send, wait, read) ends by then.
inline constexpr std::chrono::seconds kLocalAgentLimit{3};

// How much of a refusal's body the error shows.
inline constexpr std::size_t kKeptAnswerBytes = 512;

// An answer of the agent: its status and the first kKeptAnswerBytes of its
// body.
struct localAnswer {
  int status = 0;
  std::string body;
};

// Posts body as compact JSON to path on the agent the session names, with
// its token in the header, once the socket that took the connection is
// seen to be the calling user's. Any answer is a value; failures to connect, to finish in
// time or to find the user's own listener are errors naming the request.
Result<localAnswer> askAgent(const localstate::session& current, std::string_view path,
                             const localstate::json& body);

// A GET of path on the same terms as askAgent, keeping the first `keep`
// bytes of the answer's body.
Result<localAnswer> getFromAgent(const localstate::session& current, std::string_view path,
                                 std::size_t keep);

// Posts body as compact JSON to path on the agent named in the session file,
// with the session's token in the header. Success means a 2xx answer; any
// other answer is an error holding its status and the first bytes of its
// body (control characters shown escaped), and failures to read the session, to connect or to
// finish in time come back with their own texts.
Status postLocal(std::string_view path, const localstate::json& body,
                 const localstate::paths& where);

}  // namespace tormel::cli
