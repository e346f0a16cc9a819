#pragma once

// The one way the program ends: its streams flushed, then _exit, so static
// destructors never race threads still running in libraries (a report
// attempt, a request).

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#include <sys/prctl.h>
#endif

namespace tormel {

[[noreturn]] inline void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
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

}  // namespace tormel
