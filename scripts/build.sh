#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), with $JOBS jobs
# (default: one per core), only the targets in $BUILD_TARGETS when set;
# with $BUILD_LOAD, no new job starts while the load average is above it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
targets=()
if [[ -n "${BUILD_TARGETS:-}" ]]; then
  read -r -a targets <<<"$BUILD_TARGETS"
  targets=(--target "${targets[@]}")
fi
load=()
if [[ -n "${BUILD_LOAD:-}" ]]; then
  load=(-- -l "$BUILD_LOAD")
fi
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "${targets[@]}" "${load[@]}"
