#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests: initdb and pg_ctl, as an
# unprivileged account (initdb refuses root; under root the package's
# postgres account runs it), listening on a Unix socket in a temporary
# directory and on no TCP port.
#   postgres_fixture.sh start RECORD   stops what RECORD names, starts a new
#                                      server, writes its directory to RECORD
#   postgres_fixture.sh stop RECORD    stops that server and removes it,
#                                      and every server recorded in RECORD.d/
#   postgres_fixture.sh pause RECORD   stops the server, keeping its data
#   postgres_fixture.sh resume RECORD  starts a paused server again
# A test that needs a server of its own (to stop it under a store) records
# it in RECORD.d/, so that the fixture's stop ends it even when that test
# was killed.
# The server's socket is in DIR/socket, its superuser "tormel" (trust
# authentication: only the socket's directory, 0700, lets anyone near it).
set -euo pipefail

usage() {
  echo "usage: postgres_fixture.sh start|stop|pause|resume RECORD" >&2
  exit 2
}
(($# == 2)) || usage
action=$1
record=$2
bin=${TORMEL_PG_BIN:-/usr/lib/postgresql/15/bin}

as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@"
  else
    "$@"
  fi
}

recorded_dir() {
  local dir
  dir=$(<"$record")
  # Only ever a directory this script made.
  [[ "$dir" == /tmp/tormel-pg.* && -d "$dir" ]] || return 1
  printf '%s\n' "$dir"
}

start_server() {
  local dir=$1
  # fsync off: a test server's data does not outlive its run. The store
  # still asks for synchronous commits.
  (cd "$dir" && as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir/socket' -c fsync=off -c max_connections=200" \
    start >/dev/null)
}

stop_recorded() {
  if [[ -d "$record.d" ]]; then
    local private
    for private in "$record.d"/*; do
      [[ -f "$private" ]] && bash "$0" stop "$private"
    done
    rm -rf -- "$record.d"
  fi
  [[ -f "$record" ]] || return 0
  local dir
  if dir=$(recorded_dir); then
    if [[ -f "$dir/data/postmaster.pid" ]]; then
      (cd "$dir" && as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1) || true
    fi
    rm -rf -- "$dir"
  fi
  rm -f -- "$record"
}

case "$action" in
  start)
    stop_recorded
    dir=$(mktemp -d /tmp/tormel-pg.XXXXXX)
    printf '%s\n' "$dir" >"$record"
    mkdir -m 0700 "$dir/data" "$dir/socket"
    if [[ $(id -u) -eq 0 ]]; then
      chown -R postgres:postgres "$dir"
    fi
    cd "$dir"
    if ! as_server "$bin/initdb" -D "$dir/data" -U tormel --auth=trust --no-sync --no-instructions \
      -E UTF8 --locale=C >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      stop_recorded
      exit 1
    fi
    if ! start_server "$dir"; then
      cat "$dir/server.log" >&2 || true
      stop_recorded
      exit 1
    fi
    echo "PostgreSQL at $dir/socket"
    ;;
  stop) stop_recorded ;;
  pause)
    dir=$(recorded_dir)
    (cd "$dir" && as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null)
    ;;
  resume) start_server "$(recorded_dir)" ;;
  *) usage ;;
esac
