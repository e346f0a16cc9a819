#!/usr/bin/env bash
# The compiler launcher of the test command's builds: runs the compiler
# through ccache when it is installed, and, when TORMEL_COMPILE_SLOTS names
# a folder with a `tokens` FIFO, only while holding one of its tokens (a
# byte each, one per core, put there by the test command). The builds that
# run side by side each run at full -j, and the tokens keep their compilers
# together to one per core, for memory and CPU: the largest units need
# about a gigabyte each. A compile waiting for a token sleeps in a read or
# a lock and costs no CPU.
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
# No pool (or one whose test command has ended and taken it away): the
# compile runs by itself.
if [[ -z $slots || ! -p $slots/tokens ]]; then
  exec "$@"
fi
exec {tokens}<>"$slots/tokens" {queue}>"$slots/queue" {first}>"$slots/first" || exec "$@"

# One compile at a time waits on the FIFO, the one holding the queue lock,
# so that a compile of the build named first (TORMEL_COMPILE_FIRST: the
# longest one) can go ahead of the others' waiting compiles. While it
# waits it holds the first lock shared; another build's compile takes the
# queue only when it can then take that lock alone, that is when no first
# compile waits.
if [[ -n ${TORMEL_COMPILE_FIRST:-} ]]; then
  flock -s "$first"
  flock -x "$queue"
else
  while :; do
    flock -x "$first" && flock -u "$first"
    flock -x "$queue"
    if flock -n -x "$first"; then
      flock -u "$first"
      break
    fi
    flock -u "$queue"
  done
fi
if ! IFS= read -r -N 1 -u "$tokens" token; then
  exec {tokens}>&- {queue}>&- {first}>&-
  exec "$@"
fi
exec {queue}>&- {first}>&-

"$@" {tokens}>&-
status=$?
printf '%s' "$token" >&"$tokens"
exit "$status"
