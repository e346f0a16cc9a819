#!/usr/bin/env bash
# Sets up build and test dependencies, checks the format, and runs every
# phase: the whole suite on the plain build; the unit and process tests
# under AddressSanitizer and UndefinedBehaviorSanitizer; the concurrency
# tests under ThreadSanitizer; the fuzz targets for a minute each; and the
# unit tests and the command line and agent process tests (CTest label
# cross) of the 64-bit ARM build under qemu-user.
#
# The builds run side by side, each at full -j, with their compilers
# sharing one token per core (scripts/compile.sh) and ccache (in
# ${XDG_CACHE_HOME:-~/.cache}/ram-tormel-ccache, or $CCACHE_DIR). The
# tokens are the bound on load: ninja's -l goes by the one-minute load
# average, which lags the tokens and left each build one compile at a
# time for minutes while cores sat idle. Each
# test phase starts as soon as its own build is done. Every phase runs even
# when another has failed; each one's output goes to a log under
# build/test-logs/ and is printed when the phase ends (a failed one's last
# lines again at the end), and the command ends with one line per phase
# and exits 1 when any phase failed.
#
# JOBS (default: one per core) sets the builds' -j and the compile slots.
#   --no-sanitizers  skip the two sanitizer builds and runs
#   --no-fuzz        skip the fuzz targets
#   --no-cross       skip the 64-bit ARM build and its tests
#   --quick          skip all three
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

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

echo "== set-up"
if ((cross)); then
  bash scripts/setup.sh --test --arch aarch64
else
  bash scripts/setup.sh --test
fi
cores=$(nproc)
jobs=${JOBS:-$cores}

logs=$root/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
# The compile tokens (scripts/compile.sh): one byte each in a FIFO that
# this shell holds open, so the bytes stay while the builds run.
slots=$(mktemp -d)
mkfifo "$slots/tokens"
exec {pool}<>"$slots/tokens"
head -c "$jobs" /dev/zero | tr '\0' + >&"$pool"
pipelines=()
# Each pipeline runs in a process group of its own (set -m below), so that
# an interrupted run ends its builds and tests too, not only the shells.
clean_up() {
  for pid in "${pipelines[@]}"; do
    kill -- -"$pid" 2>/dev/null || true
  done
  rm -rf "$slots"
}
trap clean_up EXIT

export TORMEL_COMPILE_SLOTS=$slots
export CMAKE_CXX_COMPILER_LAUNCHER=$root/scripts/compile.sh
build_args=(-DTORMEL_TESTS=ON -DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")

# The phases in the order of the summary; each one that runs writes its
# result to $logs/<name>.result.
phases=(format "browser packages" build tidy suite)
((sanitizers)) && phases+=("asan build" asan "tsan build" tsan)
((fuzz)) && phases+=("fuzz build" fuzz)
((cross)) && phases+=("arm build" arm)

log_of() { echo "$logs/${1// /-}.log"; }
result_of() { echo "$logs/${1// /-}.result"; }

# Runs a command as the phase named $1, its output into the phase's log;
# prints the log when it ends (a build's only when it failed) and answers
# whether it passed.
run_phase() {
  local name=$1 kind=$2
  shift 2
  local log start status
  log=$(log_of "$name")
  start=$SECONDS
  # The phase opens the token FIFO by its path where it needs it; the
  # programs under test are not to inherit it.
  if (set -o pipefail; "$@") >"$log" 2>&1 </dev/null {pool}>&-; then
    status=passed
  else
    status=FAILED
  fi
  echo "$status $((SECONDS - start))" >"$(result_of "$name")"
  {
    flock 9
    echo "== phase $name: $status ($((SECONDS - start)) s), log: ${log#"$root"/}"
    if [[ $kind == test || $status == FAILED ]]; then
      cat "$log"
    fi
  } 9>"$logs/.print-lock"
  [[ $status == passed ]]
}

# A test phase whose build failed counts as failed.
not_run() {
  echo "FAILED 0 (not run: $2)" >"$(result_of "$1")"
}

format_check() {
  # Every tracked C++ source as the committed .clang-format lays it out.
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

browser_packages() {
  [[ -f tests/browser/package-lock.json ]] || return 0
  cd tests/browser && npm ci --no-audit --no-fund --loglevel=error
}

# The builds' compiles take free tokens (scripts/compile.sh) in the order
# of their tests' length, so that the builds left to the end are those
# whose tests are short: the plain and ASan suites first (about a minute
# and two), then the fuzz targets (a minute of fuzzing, all at once), then
# the TSan and ARM builds (half a minute of tests each).
main_build() {
  TORMEL_COMPILE_RANK=0 JOBS=$jobs BUILD_DIR=build bash scripts/build.sh "${build_args[@]}"
}

main_suite() {
  cd build && ctest --output-on-failure -j "$cores" --timeout 300
}

asan_build() {
  TORMEL_COMPILE_RANK=0 JOBS=$jobs BUILD_DIR=build-asan bash scripts/build.sh "${build_args[@]}" \
    -DTORMEL_SANITIZE=address,undefined
}

# Any report ends the process under test, so the test fails and its output
# shows the report. The sanitized programs carry the same options built in
# (cmake/sanitizer_options.cpp), for the processes that tests start with an
# environment of their own. The sanitized executable links the sanitizer
# runtimes and libstdc++ on purpose, so the check of the plain build's
# dynamic link does not apply; the page is JavaScript, and the API under it
# is tested and fuzzed directly, so the browser tests stay in the plain run.
asan_suite() {
  cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --output-on-failure -j "$cores" --timeout 300 -E '^ExecutableLink\.' -LE browser
}

tsan_build() {
  # Only the programs that hold concurrency tests, and the agent they run.
  JOBS=$jobs BUILD_DIR=build-tsan BUILD_TARGETS="ram-tormel agent_test httpserver_test \
upload_test agent_api_test fault_load_test fault_peer_limits_test collector_writer_test \
collector_store_test collector_read_test" \
    bash scripts/build.sh "${build_args[@]}" -DTORMEL_SANITIZE=thread
}

tsan_suite() {
  cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$cores" --timeout 300 -L concurrency
}

fuzz_build() {
  TORMEL_COMPILE_RANK=1 FUZZ_BUILD_ONLY=1 JOBS=$jobs bash scripts/fuzz.sh
}

fuzz_run() {
  bash scripts/fuzz.sh 60
}

arm_build() {
  # Only the programs of the tests that run under the emulator.
  JOBS=$jobs BUILD_DIR=build-aarch64 BUILD_TARGETS=cross_tests bash scripts/build.sh \
    "${build_args[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
}

# The programs run under qemu-user (the toolchain file makes it the
# emulator for CTest, and the tests start the agent through it), many
# times slower than natively: the command line's fixed 3 s limit for a
# local request is to hold for them on a busy machine too, so they run
# ahead of the other phases and of any other load, where the account may
# raise a priority.
arm_suite() {
  local ahead=()
  if nice -n -10 true 2>/dev/null; then
    ahead=(nice -n -10)
  fi
  cd build-aarch64 && "${ahead[@]}" ctest --output-on-failure -j "$cores" --timeout 300 -L cross
}

# A build and the test phase that needs it.
pipeline() { # build-name build-function test-name test-function
  if run_phase "$1" build "$2"; then
    run_phase "$3" test "$4" || true
  else
    not_run "$3" "$1 failed"
  fi
}

set -m
run_phase format test format_check &
pipelines+=($!)
(
  run_phase "browser packages" build browser_packages &
  packages=$!
  if run_phase build build main_build; then
    # The type-name check of the files the last commit changed, beside the
    # suite: it needs the build's compile commands only.
    run_phase tidy test bash scripts/tidy.sh &
    tidied=$!
    wait "$packages" || true
    run_phase suite test main_suite || true
    wait "$tidied" || true
  else
    wait "$packages" || true
    not_run tidy "build failed"
    not_run suite "build failed"
  fi
) &
pipelines+=($!)
if ((sanitizers)); then
  pipeline "asan build" asan_build asan asan_suite &
  pipelines+=($!)
  pipeline "tsan build" tsan_build tsan tsan_suite &
  pipelines+=($!)
fi
if ((fuzz)); then
  pipeline "fuzz build" fuzz_build fuzz fuzz_run &
  pipelines+=($!)
fi
if ((cross)); then
  pipeline "arm build" arm_build arm arm_suite &
  pipelines+=($!)
fi
set +m
for pid in "${pipelines[@]}"; do
  wait "$pid" || true
done
pipelines=()

# One line per phase, after the end of each failed phase's log: that log
# was printed when the phase ended, possibly long before the end of the
# output, and a reader of the output's tail (a CI page) sees it here.
failed=0
summary=()
for name in "${phases[@]}"; do
  result=$(result_of "$name")
  if [[ -f $result ]]; then
    read -r status seconds reason <"$result"
  else
    status=FAILED seconds=0 reason="(no result)"
  fi
  log=$(log_of "$name")
  if [[ $status != passed ]]; then
    failed=1
    if [[ -s $log ]]; then
      echo "== phase $name FAILED; the end of ${log#"$root"/}:"
      tail -n 40 "$log"
    fi
  fi
  summary+=("phase $name: $status ($seconds s)${reason:+ $reason}")
  reason=
done
echo "== summary ($((SECONDS - started)) s in all)"
printf '%s\n' "${summary[@]}"
exit "$failed"
