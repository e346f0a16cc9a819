#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace tormel::userservice {

// The directory entry PATH finds for a bare program name, as the shell would.
Result<std::string> findOnPath(const std::string& program);

struct completed {
  int exitStatus = 0;  // meaningful when signal is 0
  int signal = 0;      // the signal that ended the program, or 0
  bool coreDumped = false;
  std::string output;  // stdout and stderr interleaved, empty when discarded
};

enum class outputMode { captured, discarded };

// Runs program (looked up on PATH) with args and waits for it. stdin is
// /dev/null and no descriptor above 2 is inherited. Fails only when the
// program cannot be started; a non-zero exit is a completed run.
Result<completed> runAndWait(const std::string& program, const std::vector<std::string>& args,
                             outputMode output);

// Starts program (looked up on PATH) with args and returns its pid once it
// runs, without waiting for its end; the caller reaps it. stdin, stdout and
// stderr are /dev/null and no descriptor above 2 is inherited. Fails when
// the program cannot be started.
Result<pid_t> startInBackground(const std::string& program, const std::vector<std::string>& args);

// Starts program (a path, not looked up) with args in a session of its own,
// detached from the caller's terminal and process group, and returns its pid
// once it runs. stdin and stdout are /dev/null and stderr is appended to
// errorLog (a regular file, never reached through a link, created when
// missing and made 0600 either way); no descriptor above 2 is inherited.
// The caller need not reap it: it outlives the caller.
Result<pid_t> startDetached(const std::string& program, const std::vector<std::string>& args,
                            const std::string& errorLog);

}  // namespace tormel::userservice
