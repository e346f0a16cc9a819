#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over the C++ files changed
# since BASE_REV (default: the previous commit), uncommitted changes and new
# files included, using the compile commands of the build in build/ (or
# $BUILD_DIR), which must have been configured. Test files (*_test.cpp) are
# left out: their fixtures carry GoogleTest's suite names. Exits non-zero
# when a check fails.
#   bash scripts/tidy.sh [BASE_REV]
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 1)); then
  echo "usage: bash scripts/tidy.sh [BASE_REV]" >&2
  exit 2
fi
if ! git rev-parse -q --verify "${1:-HEAD~1}^{commit}" >/dev/null; then
  if (($# == 1)); then
    echo "tidy: no commit $1" >&2
    exit 2
  fi
  # A clone of one commit (a shallow checkout, a first commit) shows no
  # change to check; the whole tree would take a quarter of an hour.
  echo "tidy: no commit before HEAD in this clone; nothing to compare, nothing checked"
  exit 0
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

# The sources the build compiles, as paths in the tree.
mapfile -t compiled < <(sed -n 's|^ *"file": "'"$PWD"'/\(.*\)",*$|\1|p' \
  "$build_dir/compile_commands.json" | sort -u)

# A header goes through a compiled source that includes it, with that
# source's flags; only the header's own findings count. A header that no
# compiled source includes is checked by itself.
includer() {
  local header=$1 spelled
  spelled=${header#linux-agent/}
  spelled=${spelled#collector/}
  spelled=${spelled#tests/support/}
  spelled=${spelled#tests/}
  local sources
  sources=$(git grep -l -F "#include \"$spelled\"" -- '*.cpp' |
    grep -Fx -f <(printf '%s\n' "${compiled[@]}") || true)
  # A source of the program rather than a test, where there is one.
  { grep -v '_test\.cpp$' <<<"$sources" || true; } | head -n 1 | grep . ||
    head -n 1 <<<"$sources"
}
units=()
for file in "${files[@]}"; do
  if [[ $file == *.h ]]; then
    source=$(includer "$file")
    if [[ -n "$source" ]]; then
      units+=("$source" "$file")
    elif [[ $file == fuzz/* ]]; then
      # Included only by the fuzz targets, whose flags are only in a fuzz
      # build's commands: by itself it would not find its includes.
      echo "tidy: $file is included only by sources not in $build_dir/compile_commands.json; skipped"
    else
      units+=("$file" -)
    fi
  elif printf '%s\n' "${compiled[@]}" | grep -qFx -- "$file"; then
    units+=("$file" -)
  else
    # The fuzz targets, for one, are only in a fuzz build's commands.
    echo "tidy: $file is not in $build_dir/compile_commands.json; skipped"
  fi
done
if ((${#units[@]} == 0)); then
  exit 0
fi

# The compile commands are GCC's, with -Werror where CI builds: clang
# would stop at GCC's own warning options (-Wlogical-op) and at warnings
# of its own. The compiler's warnings are the build's business; here only
# the checks count, so they stay warnings, and the checks' filter hides
# them.
# shellcheck disable=SC2317  # called through xargs
check() {
  if [[ $2 == - ]]; then
    "$tidy" -p "$build_dir" --quiet --extra-arg=-Wno-error "$1"
  else
    "$tidy" -p "$build_dir" --quiet --extra-arg=-Wno-error --header-filter='.*' \
      --line-filter="[{\"name\":\"/$2\"}]" "$1"
  fi
}
export -f check
export tidy build_dir

# clang-tidy counts the warnings it suppresses in system headers; only
# the findings are worth a line. At most four at once: the builds that run
# beside it hold the compile slots, and a Beast unit takes about a gigabyte
# here too.
status=0
printf '%s\0' "${units[@]}" |
  xargs -0 -n 2 -P "${TIDY_JOBS:-4}" bash -c 'check "$@"' check 2>&1 |
  { grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; } || status=$?
exit "$status"
