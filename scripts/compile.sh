#!/usr/bin/env bash
# The compiler launcher of the test command's builds: runs the compiler
# through ccache when it is installed, and, when TORMEL_COMPILE_SLOTS names
# a folder of slot files, only while holding one of them. The builds that
# run side by side each run at full -j, and the slots keep their compilers
# together to one per slot, for memory: the largest units need about a
# gigabyte each.
#   compile.sh COMPILER ARGUMENTS...
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ram-tormel-ccache}
  # Paths below the clone are hashed relative to it, so another clone of
  # the same sources finds the same entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  # Nor is the directory a compile runs in hashed, which the debug
  # information would otherwise bring in.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  set -- ccache "$@"
fi

slots=${TORMEL_COMPILE_SLOTS:-}

# The compiler with its slot held; the lock that says a compile of the
# first build waits is given up first.
run_in_slot() {
  if [[ -n ${first:-} ]]; then
    exec {first}>&-
  fi
  exec "$@"
}

if [[ -n $slots && -d $slots ]]; then
  count=$(find "$slots" -maxdepth 1 -name 'slot.*' | wc -l)
  # The build named first (TORMEL_COMPILE_FIRST set: the longest one) takes
  # a free slot before the others: while one of its compiles waits for a
  # slot, holding the shared lock, the others' compiles wait to start.
  if ((count > 0)); then
    # The folder goes when the test command ends: a compile still waiting
    # then runs by itself rather than wait for a lock that is gone.
    exec {first}>"$slots/first" || exec "$@"
    if [[ -n ${TORMEL_COMPILE_FIRST:-} ]]; then
      flock -s "$first"
    else
      until flock -n -x "$first"; do
        sleep 0.1
      done
      exec {first}>&-
      first=
    fi
  fi
  # A free slot if there is one; else a short wait on one picked at random,
  # and the round again. The descriptor stays open into the compiler, which
  # holds the lock to its end.
  while ((count > 0)); do
    for ((i = 0; i < count; i++)); do
      exec {slot}>"$slots/slot.$i" || exec "$@"
      if flock -n "$slot"; then
        run_in_slot "$@"
      fi
      exec {slot}>&-
    done
    exec {slot}>"$slots/slot.$((RANDOM % count))" || exec "$@"
    if flock -w 0.2 "$slot"; then
      run_in_slot "$@"
    fi
    exec {slot}>&-
  done
fi
exec "$@"
