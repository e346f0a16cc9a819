#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace tormel::userservice {

// The directory entry PATH finds for a bare program name, as the shell would.
Result<std::string> findOnPath(const std::string& program);

struct completed {
  int exitStatus = 0;
  std::string output;  // stdout and stderr interleaved, empty when discarded
};

enum class Output { captured, discarded };

// Runs program (looked up on PATH) with args and waits for it. stdin is
// /dev/null and no descriptor above 2 is inherited. Fails only when the
// program cannot be started; a non-zero exit is a completed run.
Result<completed> runAndWait(const std::string& program, const std::vector<std::string>& args,
                             Output output);

}  // namespace tormel::userservice
