#pragma once

// Stand-ins for the programs the agent and the command line run (systemctl,
// xdg-open), written as shell scripts into a directory a test puts first on
// PATH.

#include <string>

namespace tormel::testing {

// dir/name as an executable shell script: "#!/bin/sh" and then body. The
// directory is made when it is missing.
void writeFakeTool(const std::string& dir, const std::string& name, const std::string& body);

// dir/systemctl that appends its arguments as one line to dir/log, then, as
// the files beside it say, waits ("hold": until "release" exists, at most
// 30 s), prints ("out" to stdout, "err" to stderr) and exits ("exit-VERB"
// for one verb alone, else "exit", else 0).
void writeFakeSystemctl(const std::string& dir);

}  // namespace tormel::testing
