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
exec {tokens}<>"$slots/tokens" {queue}>"$slots/queue" || exec "$@"

# A build's rank (TORMEL_COMPILE_RANK, 0 first; 2 when unset) orders its
# waiting compiles before those of the builds ranked after it: the builds
# whose tests take longest go first, so that the ones left to the end have
# the shortest tests. While a compile waits it holds its rank's lock
# shared; it takes the queue, and with it the next token, only when it
# could then take the lock of every rank before its own alone, that is
# when no compile of those ranks waits. One compile at a time, the one
# holding the queue lock, waits on the FIFO.
rank=${TORMEL_COMPILE_RANK:-2}
if [[ ! $rank =~ ^[0-2]$ ]]; then
  echo "compile.sh: TORMEL_COMPILE_RANK is 0, 1 or 2, not '$rank'" >&2
  exit 2
fi
exec {own}>"$slots/rank.$rank" || exec "$@"
flock -s "$own"
ahead=()
for ((r = 0; r < rank; r++)); do
  exec {lock}>"$slots/rank.$r" || exec "$@"
  ahead+=("$lock")
done
while :; do
  for lock in "${ahead[@]}"; do
    flock -x "$lock" && flock -u "$lock"
  done
  flock -x "$queue"
  clear=1
  for lock in "${ahead[@]}"; do
    if flock -n -x "$lock"; then
      flock -u "$lock"
    else
      clear=
      break
    fi
  done
  [[ -n $clear ]] && break
  flock -u "$queue"
done
release_locks() {
  exec {queue}>&- {own}>&-
  for lock in "${ahead[@]}"; do
    exec {lock}>&-
  done
}
if ! IFS= read -r -N 1 -u "$tokens" token; then
  release_locks
  exec {tokens}>&-
  exec "$@"
fi
release_locks

"$@" {tokens}>&-
status=$?
printf '%s' "$token" >&"$tokens"
exit "$status"
