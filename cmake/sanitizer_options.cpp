// Linked into every executable of a sanitizer build. The runtimes read these
// before the *SAN_OPTIONS variables, which still override them, so the
// options hold even where a test starts the program with an environment of
// its own. Stopping at the first report matters most: the agent ends with
// _exit, which skips the runtimes' own exit-time verdict.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

}  // extern "C"
