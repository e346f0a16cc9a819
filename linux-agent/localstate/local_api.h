#pragma once

// What the agent's local API and its command-line client both rely on
// beyond the session record: kept here once, so that neither side can
// drift from the other. Header-only, so the process tests use it too.

namespace tormel::localstate {

// The request header that carries the session's token.
inline constexpr const char* kTokenHeader = "X-RAM-TORMEL-TOKEN";

}  // namespace tormel::localstate
