#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dispatch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#include <sys/prctl.h>
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tormel::dispatch(args);
  std::fflush(stdout);
  std::fflush(stderr);
  // The agent may still have threads in libraries (a report attempt, a
  // request); ending here keeps static destructors from racing them.
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak checker's own run at exit, so it runs here; a leak
  // ends the process with the checker's exit status. Not under a system-call
  // filter (the service unit's): the checker needs ptrace, and a refused
  // ptrace is a fatal error of the checker rather than a leak.
  if (prctl(PR_GET_SECCOMP) == 0) {
    __lsan_do_leak_check();
  }
#endif
  _exit(status);
}
