#!/usr/bin/env bash
# The tests' coordinator and its two shards: three throw-away servers of
# postgres_fixture.sh, each on a Unix socket of its own, recorded in
# RECORD.coordinator, RECORD.shard1 and RECORD.shard2. postgres_fdw reaches
# the shards through their sockets (host=DIR/socket), so no TCP port opens.
#   sharded_fixture.sh start RECORD   starts the three (after stopping what
#                                     the records name)
#   sharded_fixture.sh stop RECORD    stops and removes them
set -euo pipefail

(($# == 2)) || {
  echo "usage: sharded_fixture.sh start|stop RECORD" >&2
  exit 2
}
action=$1
record=$2
server=$(dirname "$0")/postgres_fixture.sh
names=(coordinator shard1 shard2)

case "$action" in
  start)
    pids=()
    for name in "${names[@]}"; do
      bash "$server" start "$record.$name" &
      pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do
      wait "$pid" || failed=1
    done
    if ((failed)); then
      for name in "${names[@]}"; do
        bash "$server" stop "$record.$name" || true
      done
      exit 1
    fi
    ;;
  stop)
    status=0
    for name in "${names[@]}"; do
      bash "$server" stop "$record.$name" || status=1
    done
    exit "$status"
    ;;
  *)
    echo "usage: sharded_fixture.sh start|stop RECORD" >&2
    exit 2
    ;;
esac
