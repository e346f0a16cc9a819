#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tormel::dispatch(args);
  std::fflush(stdout);
  std::fflush(stderr);
  // The agent may still have threads in libraries (a report attempt, a
  // request); ending here keeps static destructors from racing them.
  _exit(status);
}
