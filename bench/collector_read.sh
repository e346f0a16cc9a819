#!/usr/bin/env bash
# The read side under ingest: GET /api/summary over a database seeded with
# DEVICES devices (100,000) x DAYS days (20, the days before today) of
# reports, one a device a day, written through SQL (the reports table only:
# the day's aggregates are the collector's own rollups, waited for up to
# ROLLUP_WAIT s, 600). Then, for
# DURATION s (10) a round, ROUNDS rounds (2): bench/report_load at 64
# kept-alive TLS clients reporting, and wrk --latency on /api/summary at 4
# connections beside it. Goal: p99 below 50 ms in every round. As the
# read side keeps each view some seconds, it also times five views not
# kept yet (?days=21 to 25), each once, before the rounds.
# Into SQLite by default; STORE=postgresql seeds a throw-away server of the
# tests' fixture (with the day partitions the store would make). The summary
# is read with the token of --read-token-file (PUBLIC=1: --public-summary).
# A build whose collector answers 404 there says so and measures nothing;
# SEED_ONLY=1 seeds the database, counts its rows and stops there.
#
#   bench/collector_read.sh
#   STORE=postgresql DEVICES=10000 bench/collector_read.sh
set -euo pipefail
source "$(dirname "$0")/collector_lib.sh"

devices=${DEVICES:-100000}
days=${DAYS:-20}
duration=${DURATION:-10}
rounds=${ROUNDS:-2}
store=${STORE:-sqlite}
rollup_wait=${ROLLUP_WAIT:-600}
need_collector
need wrk wrk
need curl curl
need sqlite3 sqlite3
need psql postgresql-client
raise_open_files
wanted=--read-token-file
[[ ${PUBLIC:-0} = 1 ]] && wanted=--public-summary
if [[ ${SEED_ONLY:-0} != 1 ]] && ! "$collector_exe" serve --help | grep -q -- "$wanted"; then
  echo "this build's serve has no $wanted: the read side is not there, nothing measured"
  exit 0
fi

work=$(bench_tempdir)
make_test_ca "$work"
load_ca=$work/ca.crt
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$token" >"$work/read.token"
chmod 0600 "$work/read.token"
read_args=(--read-token-file "$work/read.token")
[[ ${PUBLIC:-0} = 1 ]] && read_args=(--public-summary)

# The database, made by the collector (its migrations), then seeded.
if [[ $store = postgresql ]]; then
  start_postgres "$work"
  database=$pg_url
else
  database=$work/reports.db
fi
start_collector "$work" "$database" plain
stop_collector

# The DAYS whole days before today, so that every device has its row on
# each of them.
today=$(date -u +%s)
today=$((today - today % 86400))
last=$((today - 86400))
first=$((today - days * 86400))
seed_start=$(date +%s)
if [[ $store = postgresql ]]; then
  for ((day = first; day <= last; day += 86400)); do
    name=$(date -u -d "@$day" +%Y%m%d)
    from=$(date -u -d "@$day" +%F)
    to=$(date -u -d "@$((day + 86400))" +%F)
    pg_sql bench "SET client_min_messages = warning; CREATE TABLE IF NOT EXISTS reports_$name PARTITION OF reports FOR VALUES FROM ('$from') TO ('$to')" >/dev/null
  done
  pg_sql bench "
    INSERT INTO reports (device_id, reported_at, reported_at_s, total_bytes, available_bytes, received_day)
    SELECT lpad(to_hex(d), 32, '0'),
           to_char(to_timestamp(s + d % 86000) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),
           s + d % 86000,
           (2::numeric ^ (31 + d % 6))::numeric(20),
           floor((2::numeric ^ (31 + d % 6)) * ((d * 7 + s / 86400) % 100) / 100)::numeric(20),
           to_char(to_timestamp(s) AT TIME ZONE 'UTC', 'YYYY-MM-DD')
    FROM generate_series($first, $last, 86400) AS s, generate_series(1, $devices) AS d" >/dev/null
  stored=$(pg_rows)
else
  sqlite3 "$database" "
    PRAGMA journal_mode=WAL;
    WITH RECURSIVE
      day(s) AS (SELECT $first UNION ALL SELECT s + 86400 FROM day WHERE s < $last),
      device(d) AS (SELECT 1 UNION ALL SELECT d + 1 FROM device WHERE d < $devices)
    INSERT INTO reports (device_id, reported_at, reported_at_s, total_bytes, available_bytes, received_day)
    SELECT printf('%032x', d), strftime('%Y-%m-%dT%H:%M:%SZ', s + d % 86000, 'unixepoch'),
           s + d % 86000, (1 << (31 + d % 6)), (1 << (31 + d % 6)) / 100 * ((d * 7 + s / 86400) % 100),
           strftime('%Y-%m-%d', s, 'unixepoch')
    FROM day, device;" >/dev/null
  stored=$(sqlite_rows "$database")
fi
echo "nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), store $store"
echo "seeded $stored rows ($devices devices x the $days days before today) in $(($(date +%s) - seed_start)) s"
[[ ${SEED_ONLY:-0} = 1 ]] && exit 0

start_collector "$work" "$database" tls "${read_args[@]}"
url="https://127.0.0.1:$collector_port/api/summary"
auth=(-H "Authorization: Bearer $token")
code=$(curl --noproxy '*' -s -o "$work/summary.json" -w '%{http_code}' --cacert "$load_ca" "${auth[@]}" "$url" || true)
if [[ $code = 404 || $code = 000 ]]; then
  echo "GET /api/summary answers $code on this build: the read side is not there, nothing measured"
  exit 0
fi

# The rollups: every seeded day counts all its devices in the summary. The
# summary lists every day of its span, rolled up or not, so a day's name
# alone says nothing.
rolled_up() {
  curl --noproxy '*' -sf --cacert "$load_ca" "${auth[@]}" "$url" >"$work/summary.json" || return 1
  python3 - "$work/summary.json" "$(date -u -d "@$first" +%F)" "$(date -u -d "@$last" +%F)" \
    "$devices" <<'EOF'
import json, sys
path, first, last, devices = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(path) as f:
    days = {d["day"]: d["devices"] for d in json.load(f)["days"]}
seeded = [d for d in days if first <= d <= last]
sys.exit(0 if seeded and all(days[d] == devices for d in seeded) else 1)
EOF
}
waited=0
until rolled_up; do
  if ((waited >= rollup_wait)); then
    echo "the summary did not name all $days days within $rollup_wait s: not measured" >&2
    head -c 600 "$work/summary.json" >&2
    exit 1
  fi
  sleep 5
  waited=$((waited + 5))
done
echo "rollups in the summary after $waited s; summary $(wc -c <"$work/summary.json") bytes"

# The read side keeps a view for some seconds, so wrk measures mostly kept
# views; each ?days= below is a view of its own, so these times are the
# queries' own (the database's work on the aggregates, then the answer).
cold=()
for n in 21 22 23 24 25; do
  cold+=("$(curl --noproxy '*' -sf -o /dev/null -w '%{time_total}' --cacert "$load_ca" "${auth[@]}" \
    "$url?days=$n" | awk '{ printf "%.1f", $1 * 1000 }')")
done
echo "a view not kept yet (?days=21 to 25, no ingest): $(printf '%s ' "${cold[@]}")ms"

p99s=()
for round in $(seq "$rounds"); do
  run_load "$collector_port" tls keep 64 --duration $((duration + 4)) >"$work/load.$round" &
  load_pid=$!
  bench_pids+=("$load_pid")
  sleep 2
  output=$(wrk -t2 -c4 -d"${duration}s" --latency "${auth[@]}" "$url")
  wait "$load_pid" || true
  echo "round $round: ingest beside it: $(cat "$work/load.$round")"
  echo "$output" | sed -n '/Latency Distribution/,/Requests\/sec/p'
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
        printf "%.2f", v }' <<<"$output")
  non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$output")
  echo "round $round: p99 $p99 ms${non2xx:+, non-2xx answers $non2xx}"
  p99s+=("$p99")
done
worst=$(printf '%s\n' "${p99s[@]}" | sort -g | tail -n 1)
goal "GET /api/summary p99 under ingest < 50 ms ($stored rows)" \
  "$(printf '%s ' "${p99s[@]}")ms" "$(awk -v w="$worst" 'BEGIN { print (w + 0 < 50) ? 1 : 0 }')"
record "collector_read_${store}_p99_ms" "$worst"
