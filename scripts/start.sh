#!/usr/bin/env bash
# Sets up the build dependencies, builds, and runs the program's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=build bash scripts/build.sh -DTORMEL_TESTS=OFF
exec ./build/linux-agent/ram-tormel status
