#!/usr/bin/env bash
# Sets up build and test dependencies, builds everything, and runs the whole
# suite; then the unit and process tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# the fuzz targets for a minute each; and the build for 64-bit ARM with its
# unit tests and the command line and agent process tests (CTest label
# cross) under qemu-user. JOBS (default: one per core) bounds the builds'
# parallel jobs, shared out among the builds that run side by side.
#   --no-sanitizers  skip the two sanitizer builds and runs
#   --no-fuzz        skip the fuzz targets
#   --no-cross       skip the 64-bit ARM build and its tests
#   --quick          skip all three
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizers=1
fuzz=1
cross=1
for arg in "$@"; do
  case "$arg" in
    --no-sanitizers) sanitizers=0 ;;
    --no-fuzz) fuzz=0 ;;
    --no-cross) cross=0 ;;
    --quick) sanitizers=0 fuzz=0 cross=0 ;;
    *)
      echo "usage: bash scripts/test.sh [--quick] [--no-sanitizers] [--no-fuzz] [--no-cross]" >&2
      exit 2
      ;;
  esac
done

# Prints how long the previous phase took, then the name of the next one.
phase_start=$SECONDS
phase() {
  if [[ -n "${phase_name:-}" ]]; then
    echo "== ${phase_name}: $((SECONDS - phase_start)) s"
  fi
  phase_name=$1
  phase_start=$SECONDS
  if [[ -n "$1" ]]; then
    echo "== $1"
  fi
}

phase "set-up and format check"
if ((cross)); then
  bash scripts/setup.sh --test --arch aarch64
else
  bash scripts/setup.sh --test
fi
jobs=${JOBS:-$(nproc)}
# Every tracked C++ source as the committed .clang-format lays it out.
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

phase "build and suite"
JOBS=$jobs BUILD_DIR=build bash scripts/build.sh -DTORMEL_TESTS=ON
if [[ -f tests/browser/package-lock.json ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)

# The extra builds share the cores side by side: each alone is held up by a
# few long translation units, so together they finish far sooner. The cores
# are split by the builds' sizes (in CPU time ASan 5, ARM 2, TSan 1, fuzz 1),
# so that all end at about the same time; in all one job per core, since the
# largest units need a gigabyte of memory each.
if ((sanitizers)) || ((fuzz)) || ((cross)); then
  phase "sanitizer, fuzz and ARM builds"
  cores=$jobs
  weights=$(( sanitizers * (5 + 1) + fuzz * 1 + cross * 2 ))
  share() { # weight
    local n=$(( cores * $1 / weights ))
    echo $(( n > 1 ? n : 1 ))
  }
  asan_jobs=$(share 5)
  small_jobs=$(share 1)
  cross_jobs=$(share 2)
  tsan_targets="ram-tormel agent_test httpserver_test upload_test agent_api_test fault_load_test fault_peer_limits_test"
  builders=()
  if ((sanitizers)); then
    JOBS=$asan_jobs BUILD_DIR=build-asan bash scripts/build.sh -DTORMEL_TESTS=ON \
      -DTORMEL_SANITIZE=address,undefined &
    builders+=($!)
    # Only the programs that hold concurrency tests, and the agent they run.
    JOBS=$small_jobs BUILD_DIR=build-tsan BUILD_TARGETS="$tsan_targets" bash scripts/build.sh \
      -DTORMEL_TESTS=ON -DTORMEL_SANITIZE=thread &
    builders+=($!)
  fi
  if ((fuzz)) && [[ -f scripts/fuzz.sh ]]; then
    FUZZ_BUILD_ONLY=1 JOBS=$small_jobs bash scripts/fuzz.sh &
    builders+=($!)
  fi
  if ((cross)); then
    # Only the programs of the tests that run under the emulator.
    JOBS=$cross_jobs BUILD_DIR=build-aarch64 BUILD_TARGETS=cross_tests bash scripts/build.sh \
      -DTORMEL_TESTS=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" &
    builders+=($!)
  fi
  # Every build is waited for, so none goes on after a failed one ends this.
  failed=0
  for builder in "${builders[@]}"; do
    wait "$builder" || failed=1
  done
  ((failed == 0)) || exit 1
fi

if ((sanitizers)); then
  # Any report ends the process under test, so the test fails and its output
  # shows the report. The sanitized programs carry the same options built in
  # (cmake/sanitizer_options.cpp), for the processes that tests start with an
  # environment of their own.
  phase "AddressSanitizer + UndefinedBehaviorSanitizer"
  # The sanitized executable links the sanitizer runtimes and libstdc++ on
  # purpose, so the check of the plain build's dynamic link does not apply.
  asan_excluded='^ExecutableLink\.'
  (cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --output-on-failure -j "$(nproc)" --timeout 300 -E "$asan_excluded")

  phase "ThreadSanitizer (concurrency tests)"
  (cd build-tsan &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --output-on-failure -j "$(nproc)" --timeout 300 -L concurrency)
fi

if ((cross)); then
  # The programs run under qemu-user (the toolchain file makes it the
  # emulator for CTest, and the tests start the agent through it).
  phase "64-bit ARM under qemu-user"
  # Two cases bound the end of a cancelled attempt to 100 ms after the
  # cancel, which a thread woken under the emulator can overrun on a busy
  # machine; they run natively and in the sanitizer builds.
  cross_excluded='^(reportConcurrency\.FiringPendingEndsAWaitingAttemptAtOnce|uploadTest\.FiringEndsAWaitingAttemptAtOnce)$'
  (cd build-aarch64 &&
    ctest --output-on-failure -j "$(nproc)" --timeout 300 -L cross -E "$cross_excluded")
fi

if ((fuzz)) && [[ -f scripts/fuzz.sh ]]; then
  phase "fuzz targets"
  bash scripts/fuzz.sh 60
fi
phase ""
