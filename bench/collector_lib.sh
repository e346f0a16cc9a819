# Helpers of the collector's benchmarks, on top of lib.sh; sourced, not run.
# Everything listens on 127.0.0.1 or on Unix sockets in temporary
# directories, and is ended by pid (or by pg_ctl for PostgreSQL) on exit.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

collector_exe=${COLLECTOR_EXE:-$build_dir/collector/ram-tormel-collector}
load_exe=${LOAD_EXE:-$build_dir/bench/report_load}
pg_fixture="$bench_root/collector/store/postgres_fixture.sh"
pg_bin=${TORMEL_PG_BIN:-/usr/lib/postgresql/15/bin}

# PostgreSQL servers started here, by their fixture records.
pg_records=()
collector_cleanup() {
  bench_cleanup
  local record
  for record in "${pg_records[@]}"; do
    bash "$pg_fixture" stop "$record" >/dev/null 2>&1 || true
  done
  pg_records=()
}
trap collector_cleanup EXIT

need_collector() {
  local file
  for file in "$collector_exe" "$load_exe"; do
    if [[ ! -x $file ]]; then
      echo "$file not found; build first (ninja -C $build_dir ram-tormel-collector report_load)" >&2
      exit 1
    fi
  done
}

# Descriptors for 10,000 connections and more, as far as the hard limit lets.
raise_open_files() {
  ulimit -n "$(ulimit -Hn)"
}

# A throw-away PostgreSQL 15 (the tests' fixture: initdb, a Unix socket, no
# TCP port) with fsync switched back on, so that a commit costs what it
# costs on a real server. Sets pg_socket and pg_url (database "bench").
start_postgres() {
  local work=$1
  local record="$work/pg.record"
  pg_records+=("$record")
  bash "$pg_fixture" start "$record" >/dev/null
  pg_socket="$(<"$record")/socket"
  pg_sql postgres "ALTER SYSTEM SET fsync = on" >/dev/null
  pg_sql postgres "SELECT pg_reload_conf()" >/dev/null
  pg_sql postgres "CREATE DATABASE bench" >/dev/null
  pg_url="postgresql:///bench?host=$pg_socket&user=tormel"
}

# Runs SQL on a database of the benchmark's server; prints the rows, unaligned.
pg_sql() {
  local database=$1 sql=$2
  psql -X -q -At -v ON_ERROR_STOP=1 "postgresql:///$database?host=$pg_socket&user=tormel" -c "$sql"
}

# Starts the collector on a free port. Arguments: the work directory, the
# database (a path or a postgresql:// URL), tls or plain, then further serve
# options. The load's X-Forwarded-For addresses (one /24 of 10.0.0.0/8 per
# report) are believed from its loopback sources, so that the per-network
# limit counts each made-up network and answers no 429 to the benchmark;
# every report has a new device id, so the per-device limit never bites.
# Sets collector_pid and collector_port.
start_collector() {
  local work=$1 database=$2 scheme=$3
  shift 3
  collector_port=$(free_port)
  local -a tls=()
  [[ $scheme = tls ]] && tls=(--tls-cert "$work/server.crt" --tls-key "$work/server.key")
  # serve will not start without a read side's access; an ingest benchmark
  # reads nothing, so the summary stays public unless the caller chose.
  local -a read_side=(--public-summary)
  [[ " $* " = *" --read-token-file "* || " $* " = *" --public-summary "* ]] && read_side=()
  local log="$work/collector.$collector_port.log"
  "$collector_exe" serve --listen "127.0.0.1:$collector_port" --database "$database" \
    "${tls[@]}" --trust-proxy 127.0.0.0/24 --max-connections 20000 ${read_side[@]+"${read_side[@]}"} "$@" >"$log" 2>&1 &
  collector_pid=$!
  await_start "$collector_pid" collector "grep -q 'serving reports' '$log'" "$log"
}

# Ends the collector in order: every waiting report gets its answer first.
stop_collector() {
  stop_pid "$collector_pid"
}

nginx_bin=/usr/sbin/nginx

# Installs Debian's nginx when it is missing (no service is started).
ensure_nginx() {
  [[ -x $nginx_bin ]] && return 0
  echo "installing nginx-light (apt-get)" >&2
  local sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends nginx-light >&2
  [[ -x $nginx_bin ]] || { echo "nginx still missing" >&2; exit 1; }
}

# A throw-away nginx in its own directory (config, pid, temporary paths) on
# a 127.0.0.1 port, with the collector's test certificate, TLS 1.2 and 1.3,
# session tickets on, and 204 on the report's route: the floor of a server
# that answers without doing anything. A worker per core, as the collector
# has an I/O thread per core. Sets nginx_pid and nginx_port.
start_nginx() {
  local work=$1 scheme=$2
  ensure_nginx
  nginx_port=$(free_port)
  local dir="$work/nginx.$nginx_port"
  mkdir -p "$dir"
  local listen="listen 127.0.0.1:$nginx_port ssl;"
  [[ $scheme = plain ]] && listen="listen 127.0.0.1:$nginx_port;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 100000000;
  server {
    $listen
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets on;
    location = /api/ram/report { return 204; }
  }
}
EOF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  await_start "$nginx_pid" nginx "[[ -s '$dir/nginx.pid' ]]" "$dir/error.log"
}

# One load: target port, scheme (tls or plain), connection mode (new or
# keep), concurrency, then further report_load options. Prints its line.
run_load() {
  local port=$1 scheme=$2 mode=$3 concurrency=$4
  shift 4
  local -a scheme_args=(--ca "$load_ca")
  [[ $scheme = plain ]] && scheme_args=(--plain)
  ${LOAD_PIN:+taskset -c "$LOAD_PIN"} "$load_exe" --target "127.0.0.1:$port" "${scheme_args[@]}" \
    --connect "$mode" --concurrency "$concurrency" --threads "${LOAD_THREADS:-4}" --forwarded "$@"
}

# A figure of report_load's line: "rate", "p99_us", "status_204"...
field() {
  local line=$1 key=$2
  sed -n "s/.*\\b$key=\\([^ ]*\\).*/\\1/p" <<<"$line" | head -n 1
}

# Rows in the collector's reports table.
sqlite_rows() {
  sqlite3 "$1" "SELECT count(*) FROM reports"
}
pg_rows() {
  pg_sql bench "SELECT count(*) FROM reports"
}

# The stored rows must hold every report answered 204: an answer is never
# 2xx before its commit. Prints "held" or what is missing.
check_held() {
  local rows=$1 acknowledged=$2
  if ((rows >= acknowledged)); then echo held; else echo "MISSING $((acknowledged - rows))"; fi
}

# min / mean / max of numbers, one a line.
spread() {
  awk 'NR == 1 { lo = hi = $1 } { s += $1; if ($1 < lo) lo = $1; if ($1 > hi) hi = $1 }
       END { if (NR) printf "%.0f / %.0f / %.0f\n", lo, s / NR, hi }'
}
