#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each of them:
# first once over its committed corpus (fuzz/corpus/<target>/, the seeds and
# every input that once found a fault), then for SECONDS (default 60) of
# fuzzing, all targets side by side. New inputs go to a scratch corpus in the
# build directory, so the committed one changes only on purpose.
#
#   bash scripts/fuzz.sh [SECONDS]
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS (ninja -j, default 4),
# FUZZ_PARALLEL (targets fuzzed at once, default all of them), FUZZ_TARGETS
# (a space-separated subset), FUZZ_RSS_LIMIT_MB (default 2048),
# FUZZ_BUILD_ONLY=1 (build the targets and stop), BUILD_LOAD (ninja -l),
# CMAKE_CXX_COMPILER_LAUNCHER (the compiler launcher, e.g. ccache).
#
# Exits 1 when any target crashes, leaks, hangs, runs out of memory or meets
# a sanitizer report, naming the target, its log and the reproducer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
[[ $build = /* ]] || build=$root/$build
rss_limit=${FUZZ_RSS_LIMIT_MB:-2048}

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing; run: bash scripts/setup.sh --test" >&2
  exit 1
fi

launcher=()
if [[ -n ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTORMEL_FUZZ=ON \
  -DTORMEL_TESTS=OFF "${launcher[@]}" >/dev/null
ninja -C "$build" -j "${JOBS:-4}" ${BUILD_LOAD:+-l "$BUILD_LOAD"} fuzz_targets
if [[ -n ${FUZZ_BUILD_ONLY:-} ]]; then
  exit 0
fi

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=${source##*/}
    targets+=("${name%.cpp}")
  done
fi
parallel=${FUZZ_PARALLEL:-${#targets[@]}}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The targets' scratch files, in memory where possible; a crashed run
# leaves its own behind, so the whole folder goes at the end.
scratch_root=$(mktemp -d /dev/shm/ram-tormel-fuzz.XXXXXX 2>/dev/null || mktemp -d)
export TMPDIR=$scratch_root
pids=()
names=()
clean_up() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch_root"
}
trap clean_up EXIT

logs=$build/fuzz-logs
rm -rf "$logs"
mkdir -p "$logs"

# Arguments every run of target $1 shares: where reproducers go, the limits,
# its dictionary when it has one.
common_args() {
  local target=$1
  mkdir -p "$build/artifacts/$target"
  args=(-artifact_prefix="$build/artifacts/$target/" -timeout=10 -rss_limit_mb="$rss_limit"
    -print_final_stats=1)
  if [[ -f fuzz/$target.dict ]]; then
    args+=(-dict="fuzz/$target.dict")
  fi
}

failed=()
report_failure() {
  local target=$1 phase=$2 log=$3
  failed+=("$target")
  echo "FAILED: $target ($phase); log: $log" >&2
  grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*fuzz check failed|.*Test unit written)" \
    "$log" | head -20 >&2 || true
  local reproducer
  reproducer=$(grep -oE "Test unit written to \S+" "$log" | tail -1 | cut -d' ' -f5 || true)
  if [[ -n $reproducer ]]; then
    echo "  reproducer: $reproducer" >&2
    echo "  rerun it:   $build/fuzz/$target $reproducer" >&2
  fi
}

# The committed inputs, once each: what was fixed stays fixed.
for target in "${targets[@]}"; do
  common_args "$target"
  log=$logs/$target.regression.log
  if "$build/fuzz/$target" "${args[@]}" -runs=0 "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "regression $target: $(grep -c . <(ls "fuzz/corpus/$target")) inputs pass"
  else
    report_failure "$target" "committed corpus" "$log"
  fi
done

# Then fuzzing, at most $parallel targets at a time.
wait_one() {
  local pid=${pids[0]} target=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz $target: ${seconds}s clean ($(grep -E "^stat::number_of_executed_units" \
      "$logs/$target.log" | awk '{print $2}') runs)"
  else
    report_failure "$target" "fuzzing" "$logs/$target.log"
  fi
}

for target in "${targets[@]}"; do
  if ((${#pids[@]} >= parallel)); then
    wait_one
  fi
  common_args "$target"
  scratch=$build/corpus/$target
  mkdir -p "$scratch"
  # The first folder takes the new inputs; the committed one is only read.
  "$build/fuzz/$target" "${args[@]}" -max_total_time="$seconds" "$scratch" \
    "fuzz/corpus/$target" >"$logs/$target.log" 2>&1 &
  pids+=($!)
  names+=("$target")
done
while ((${#pids[@]})); do
  wait_one
done

if ((${#failed[@]})); then
  echo "fuzz.sh: faults found in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets clean"
