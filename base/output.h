#pragma once

// The one writer of the program's own output to its standard streams.

#include <cstdio>
#include <string_view>

namespace tormel {

// Writes text to stream (stdout or stderr) and flushes it, so that what the
// user reads stands in the order it was written across both streams. Output
// failures are not failures of the command: there is nowhere left to report
// them.
inline void writeTo(std::FILE* stream, std::string_view text) {
  // An empty view may hold a null pointer, which fwrite must never get, even
  // for no bytes.
  if (!text.empty()) {
    (void)std::fwrite(text.data(), 1, text.size(), stream);
  }
  (void)std::fflush(stream);
}

}  // namespace tormel
