#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), with $BUILD_JOBS jobs
# (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
extra=()
if [[ -n "${CI:-}" ]]; then
  extra+=(-DTORMEL_WERROR=ON)
fi
cmake -S . -B "$build_dir" -G Ninja "${extra[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "${BUILD_JOBS:-$(nproc)}"
