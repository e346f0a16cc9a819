#include "cli/send_wait.h"

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "cli/local_client.h"
#include "localstate/files.h"
#include "localstate/json_decode.h"
#include "localstate/session.h"

namespace tormel::cli {

namespace {

using steady = std::chrono::steady_clock;

constexpr auto kPollPause = std::chrono::milliseconds(100);
// Room for a long error text in the state; past it the answer is cut and
// does not decode, which is an error of its own.
constexpr std::size_t kStateAnswerBytes = 64 * 1024;

struct attemptState {
  bool reporting = false;
  std::string lastError;
};

Result<attemptState> readState(const localstate::session& current) {
  TORMEL_TRY_ASSIGN(const localAnswer reply,
                    getFromAgent(current, "/api/state", kStateAnswerBytes));
  if (reply.status < 200 || reply.status > 299) {
    return makeError(fmt::format("local agent returned HTTP {}: {}", reply.status,
                                 text::terminalText(reply.body)));
  }
  attemptState state;
  // The other members of the state are of no interest here.
  const localstate::jsonField fields[] = {
      {"reporting", &state.reporting},
      {"last_error", &state.lastError},
  };
  if (Status decoded = localstate::decodeJSONObject(
          reply.body, fields, localstate::unknownKeys::ignore, localstate::trailingText::reject);
      !decoded) {
    return makeError("invalid answer of the local agent: " + decoded.error().text);
  }
  return state;
}

}  // namespace

Status sendAndWait(const localstate::paths& where) {
  const auto deadline = steady::now() + kSendWaitLimit;
  TORMEL_TRY_ASSIGN(const std::string text, localstate::readWholeFile(where.sessionFile));
  TORMEL_TRY_ASSIGN(const localstate::session current, localstate::decodeSession(text));
  TORMEL_TRY_ASSIGN(const localAnswer reply,
                    askAgent(current, "/api/send", localstate::json::object()));
  if (reply.status < 200 || reply.status > 299) {
    return makeError(fmt::format("local agent returned HTTP {}: {}", reply.status,
                                 text::terminalText(reply.body)));
  }
  // The agent claims the attempt before it answers, so from here on the
  // state shows it under way until it has ended, with its outcome in the
  // same step. An attempt already running when the request came is the one
  // the request joined.
  for (;;) {
    TORMEL_TRY_ASSIGN(const attemptState state, readState(current));
    if (!state.reporting) {
      if (!state.lastError.empty()) {
        return makeError(text::terminalText(state.lastError));
      }
      return {};
    }
    if (steady::now() + kPollPause > deadline) {
      return makeError(
          fmt::format("the report attempt did not end within {}s", kSendWaitLimit.count()));
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace tormel::cli
