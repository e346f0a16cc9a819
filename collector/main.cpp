/*
 * Passes the arguments after the program's name to runCollector and its result to endProcess.
 */
#include <string>
#include <vector>

#include "base/end_process.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tormel::endProcess(tormel::collector::runCollector(args));
}
