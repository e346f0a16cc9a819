#!/usr/bin/env bash
# The collector's rate against the floor of its database: the rows/s of a
# bare batched insert of the same rows into the same schema, with nothing
# in front. ROWS rows (200,000) of the load's shape (random device ids,
# reported_at the present second) are made once as CSV, then:
#   SQLite: one transaction of multi-row INSERT ... ON CONFLICT DO NOTHING
#     (1,000 rows a statement) through the sqlite3 shell, into a file the
#     collector made (WAL, synchronous=FULL as the collector sets them);
#   PostgreSQL: COPY into the reports table (psql's \copy) of a database the
#     collector made, on a throw-away server of the tests' fixture, fsync on.
# Then the collector into each (a fresh database), bench/report_load at
# 1,024 kept-alive clients over plain HTTP for DURATION s (10), the load
# that asks least of everything but the database; its rate as a fraction of
# the floor. ROUNDS rounds (2).
#
#   bench/collector_db_floor.sh
#   ROWS=500000 ROUNDS=3 bench/collector_db_floor.sh
set -euo pipefail
source "$(dirname "$0")/collector_lib.sh"

rows=${ROWS:-200000}
duration=${DURATION:-10}
rounds=${ROUNDS:-2}
need_collector
need psql postgresql-client
need sqlite3 sqlite3
raise_open_files

work=$(bench_tempdir)
make_test_ca "$work"
load_ca=$work/ca.crt
start_postgres "$work"

# The rows: device_id, reported_at, reported_at_s, total, available, day.
python3 - "$rows" "$work/rows.csv" "$work/rows.sql" <<'EOF'
import os, sys, time
count, csv_path, sql_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
now = int(time.time())
at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))
day = at[:10]
rows = []
for _ in range(count):
    total = (2 << (os.urandom(1)[0] % 6)) << 30
    available = total // 100 * (5 + os.urandom(1)[0] % 90)
    rows.append((os.urandom(16).hex(), at, now, total, available, day))
with open(csv_path, "w") as out:
    for r in rows:
        out.write(",".join(map(str, r)) + "\n")
with open(sql_path, "w") as out:
    out.write("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nBEGIN;\n")
    for start in range(0, count, 1000):
        values = ",".join("('%s','%s',%d,%d,%d,'%s')" % r for r in rows[start:start + 1000])
        out.write("INSERT INTO reports (device_id, reported_at, reported_at_s, total_bytes, "
                  "available_bytes, received_day) VALUES " + values + " ON CONFLICT DO NOTHING;\n")
    out.write("COMMIT;\n")
EOF

# A database the collector made (its migrations), empty. Sets fresh_db.
fresh_sqlite() {
  fresh_db="$work/floor.$1.db"
  start_collector "$work" "$fresh_db" plain
  stop_collector
}
fresh_pg() {
  local name="floor_$1"
  pg_sql postgres "CREATE DATABASE $name" >/dev/null
  fresh_db="postgresql:///$name?host=$pg_socket&user=tormel"
  start_collector "$work" "$fresh_db" plain
  stop_collector
}

seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

table="$results_dir/collector_db_floor.txt"
: >"$table"
echo "nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  fresh_sqlite "r$round"
  took=$(seconds_of sqlite3 "$fresh_db" <"$work/rows.sql")
  stored=$(sqlite_rows "$fresh_db")
  echo "round $round SQLite floor: $stored rows in $took s"
  echo "$round sqlite_floor $(awk -v n="$stored" -v s="$took" 'BEGIN { printf "%.0f", n / s }')" >>"$table"

  fresh_pg "r$round"
  took=$(seconds_of psql -X -q -v ON_ERROR_STOP=1 "$fresh_db" \
    -c "\\copy reports (device_id, reported_at, reported_at_s, total_bytes, available_bytes, received_day) FROM '$work/rows.csv' CSV")
  stored=$(psql -X -At "$fresh_db" -c "SELECT count(*) FROM reports")
  echo "round $round PostgreSQL floor: $stored rows in $took s"
  echo "$round pg_floor $(awk -v n="$stored" -v s="$took" 'BEGIN { printf "%.0f", n / s }')" >>"$table"

  start_collector "$work" "$work/ingest.r$round.db" plain
  line=$(run_load "$collector_port" plain keep 1024 --duration "$duration")
  stop_collector
  echo "round $round collector into SQLite: $line"
  echo "$round sqlite_collector $(field "$line" rate)" >>"$table"

  pg_sql postgres "CREATE DATABASE ingest_r$round" >/dev/null
  start_collector "$work" "postgresql:///ingest_r$round?host=$pg_socket&user=tormel" plain
  line=$(run_load "$collector_port" plain keep 1024 --duration "$duration")
  stop_collector
  echo "round $round collector into PostgreSQL: $line"
  echo "$round pg_collector $(field "$line" rate)" >>"$table"
done

echo
for kind in sqlite pg; do
  floor=$(awk -v k="${kind}_floor" '$2 == k { print $3 }' "$table" | spread)
  ours=$(awk -v k="${kind}_collector" '$2 == k { print $3 }' "$table" | spread)
  floor_mean=$(awk -F' / ' '{ print $2 }' <<<"$floor")
  ours_mean=$(awk -F' / ' '{ print $2 }' <<<"$ours")
  echo "$kind: bare batched insert $floor rows/s (min / mean / max), collector $ours reports/s," \
    "fraction $(ratio "$ours_mean" "$floor_mean")"
  record "collector_db_floor_${kind}_fraction" "$(ratio "$ours_mean" "$floor_mean")"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
