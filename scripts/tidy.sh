#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over the C++ files changed
# since BASE_REV (default: the previous commit), uncommitted changes and new
# files included, using the compile commands of the build in build/ (or
# $BUILD_DIR), which must have been configured. A header is checked with the
# flags of a source beside it. Test files (*_test.cpp) are left out: their
# fixtures carry GoogleTest's suite names. Exits non-zero when a check fails.
#   bash scripts/tidy.sh [BASE_REV]
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 1)); then
  echo "usage: bash scripts/tidy.sh [BASE_REV]" >&2
  exit 2
fi
base=$(git merge-base "${1:-HEAD~1}" HEAD)
build_dir=${BUILD_DIR:-build}
if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "tidy: no $build_dir/compile_commands.json; build first (scripts/build.sh)" >&2
  exit 2
fi
tidy=${CLANG_TIDY:-}
if [[ -z "$tidy" ]]; then
  for candidate in clang-tidy clang-tidy-14; do
    if command -v "$candidate" >/dev/null; then
      tidy=$candidate
      break
    fi
  done
fi
if [[ -z "$tidy" ]]; then
  echo "tidy: clang-tidy is not installed (bash scripts/setup.sh --test)" >&2
  exit 2
fi

mapfile -t files < <(
  {
    git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h'
    git ls-files --others --exclude-standard -- '*.cpp' '*.h'
  } | grep -v '_test\.cpp$' | sort -u
)
if ((${#files[@]} == 0)); then
  echo "tidy: no C++ file changed since $(git rev-parse --short "$base")"
  exit 0
fi
echo "tidy: ${#files[@]} file(s) changed since $(git rev-parse --short "$base")"
# clang-tidy counts the warnings it suppresses in system headers; only
# the findings are worth a line.
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${JOBS:-$(nproc)}" "$tidy" -p "$build_dir" --quiet 2>&1 |
  { grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; } || status=$?
exit "$status"
