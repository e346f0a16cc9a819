#!/usr/bin/env bash
# Figures for sizing a deployment (docs/), ROUNDS rounds (2):
#  - bytes per stored row after ROWS reports (1,000,000) sent through the
#    collector (1,024 kept-alive plain HTTP clients): the SQLite file (its
#    write-ahead log checkpointed into it) and PostgreSQL's
#    pg_total_relation_size over the reports partitions (a throw-away
#    server of the tests' fixture, fsync on), each divided by the rows;
#  - reports per second per core: the collector pinned with taskset to 1, 2
#    and 4 cores (CPUs 0 to 3), the load pinned to CPUs LOAD_CPUS (8-14),
#    DURATION s (10) a run, the agent's way (a new TLS connection per
#    report, resumed, 256 clients) and over 256 kept-alive TLS connections,
#    into SQLite and into PostgreSQL (whose server is not pinned: the
#    figure is the collector's cores, not the database's).
#
#   bench/collector_scale.sh
#   ROWS=200000 ROUNDS=1 CORES="1 2" bench/collector_scale.sh
#   TLS_VERSION=1.2 ROWS=0 bench/collector_scale.sh   # TLS 1.2 only, no sizes
set -euo pipefail
source "$(dirname "$0")/collector_lib.sh"

rows=${ROWS:-1000000}
duration=${DURATION:-10}
rounds=${ROUNDS:-2}
cores_list=${CORES:-1 2 4}
modes=${MODES:-new keep}
export LOAD_PIN=${LOAD_CPUS:-8-14}
extra=()
[[ -n ${TLS_VERSION:-} ]] && extra=(--tls-version "$TLS_VERSION")
need_collector
need psql postgresql-client
need sqlite3 sqlite3
need taskset util-linux
raise_open_files
if (($(nproc) < 12)); then
  echo "this wants 12 CPUs or more (the collector on 0-3, the load on $LOAD_PIN)" >&2
  exit 1
fi

work=$(bench_tempdir)
make_test_ca "$work"
load_ca=$work/ca.crt
start_postgres "$work"
echo "nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"

# pg_total_relation_size over every partition of reports (the parent holds none).
pg_reports_bytes() {
  psql -X -At "$1" -c "SELECT coalesce(sum(pg_total_relation_size(inhrelid)), 0)
    FROM pg_inherits WHERE inhparent = 'reports'::regclass"
}

for round in $(seq "$rounds"); do
  ((rows > 0)) || break
  db=$work/size.r$round.db
  start_collector "$work" "$db" plain
  line=$(run_load "$collector_port" plain keep 1024 --count "$rows")
  stop_collector
  sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  stored=$(sqlite_rows "$db")
  bytes=$(($(stat -c %s "$db") + $(stat -c %s "$db-wal" 2>/dev/null || echo 0)))
  echo "round $round SQLite: $stored rows, file $bytes bytes," \
    "$(awk -v b="$bytes" -v n="$stored" 'BEGIN { printf "%.1f", b / n }') bytes a row ($(field "$line" rate) reports/s)"

  pg_sql postgres "CREATE DATABASE size_r$round" >/dev/null
  url="postgresql:///size_r$round?host=$pg_socket&user=tormel"
  start_collector "$work" "$url" plain
  line=$(run_load "$collector_port" plain keep 1024 --count "$rows")
  stop_collector
  psql -X -q "$url" -c "VACUUM ANALYZE reports" >/dev/null
  stored=$(psql -X -At "$url" -c "SELECT count(*) FROM reports")
  bytes=$(pg_reports_bytes "$url")
  echo "round $round PostgreSQL: $stored rows, reports partitions $bytes bytes," \
    "$(awk -v b="$bytes" -v n="$stored" 'BEGIN { printf "%.1f", b / n }') bytes a row ($(field "$line" rate) reports/s)"
done

table="$results_dir/collector_cores.txt"
: >"$table"
for round in $(seq "$rounds"); do
  for cores in $cores_list; do
    for store in sqlite postgresql; do
      if [[ $store = postgresql ]]; then
        pg_sql postgres "CREATE DATABASE cores_r${round}_$cores" >/dev/null
        db="postgresql:///cores_r${round}_$cores?host=$pg_socket&user=tormel"
      else
        db=$work/cores.r$round.$cores.db
      fi
      start_collector "$work" "$db" tls
      taskset -a -p -c "0-$((cores - 1))" "$collector_pid" >/dev/null
      for mode in $modes; do
        line=$(run_load "$collector_port" tls "$mode" 256 --duration "$duration" \
          ${extra[@]+"${extra[@]}"})
        rate=$(field "$line" rate)
        echo "round $round, $cores cores, $store, $mode: $line"
        echo "$cores $store $mode $rate" >>"$table"
      done
      stop_collector
    done
  done
done

echo
echo "reports/s per core (min / mean / max over the rounds of rate / cores):"
for store in sqlite postgresql; do
  for mode in $modes; do
    for cores in $cores_list; do
      per_core=$(awk -v c="$cores" -v s="$store" -v m="$mode" \
        '$1 == c && $2 == s && $3 == m { print $4 / c }' "$table" | spread)
      echo "  $store, $mode connections, $cores cores: $per_core"
      record "collector_per_core_${store}_${mode}_${TLS_VERSION:-any}_$cores" "$(awk -F' / ' '{ print $2 }' <<<"$per_core")"
    done
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
