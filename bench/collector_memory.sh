#!/usr/bin/env bash
# The collector's memory: its peak RSS (VmHWM) while CONNECTIONS (10,000)
# clients hold TLS connections open and keep reporting over them for
# DURATION s (20), and across a run of REPORTS reports (10,000,000) from
# 1,024 kept-alive TLS clients, with VmRSS read every 10 s on the way.
# Into SQLite by default; STORE=postgresql uses a throw-away server of the
# tests' fixture; SCHEME=plain makes every connection plain HTTP, to tell
# what TLS holds per connection from what the rest holds. The open-file limit is raised to its hard limit (the
# collector and the load each need a descriptor per connection).
# Beside them, for the reason: VmRSS and VmHWM with CONNECTIONS clients
# that each sent one report and then hold their connection idle (10 s, less
# than the collector's idle time-out).
# Goal: both peaks under 100 MB. ROUNDS rounds (2) of each.
#
#   bench/collector_memory.sh
#   REPORTS=1000000 ROUNDS=1 bench/collector_memory.sh
#   STORE=postgresql bench/collector_memory.sh
set -euo pipefail
source "$(dirname "$0")/collector_lib.sh"

connections=${CONNECTIONS:-10000}
duration=${DURATION:-20}
reports=${REPORTS:-10000000}
rounds=${ROUNDS:-2}
store=${STORE:-sqlite}
scheme=${SCHEME:-tls}
need_collector
need psql postgresql-client
raise_open_files
if (($(ulimit -n) < connections + 100)); then
  echo "the open-file limit ($(ulimit -Hn) at most) is below $connections connections" >&2
  exit 1
fi

work=$(bench_tempdir)
make_test_ca "$work"
load_ca=$work/ca.crt
[[ $store = postgresql ]] && start_postgres "$work"

# A fresh database of the store's kind for each run. Sets run_db.
fresh_db() {
  if [[ $store = postgresql ]]; then
    pg_sql postgres "CREATE DATABASE $1" >/dev/null
    run_db="postgresql:///$1?host=$pg_socket&user=tormel"
  else
    run_db="$work/$1.db"
  fi
}

# Largest VmRSS seen, read every 10 s while the load runs (in the background).
watch_rss() {
  local pid=$1 out=$2 most=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(status_kib "$pid" VmRSS 2>/dev/null || echo 0)
    ((${now:-0} > most)) && most=$now
    echo "$most" >"$out"
    sleep 10
  done
}

limit_kib=$((100 * 1000 * 1000 / 1024))
echo "nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg), store $store, $scheme"
open_peaks=()
run_peaks=()
for round in $(seq "$rounds"); do
  fresh_db "held_r$round"
  start_collector "$work" "$run_db" "$scheme" --public-summary
  LOAD_THREADS=${LOAD_THREADS:-8} run_load "$collector_port" "$scheme" keep "$connections" \
    --hold --duration 12 >"$work/held.$round" &
  held_load=$!
  bench_pids+=("$held_load")
  sleep 10
  held_rss=$(status_kib "$collector_pid" VmRSS)
  held_peak=$(status_kib "$collector_pid" VmHWM)
  wait "$held_load" || true
  stop_collector
  echo "round $round, $connections held idle connections: $(cat "$work/held.$round")"
  echo "round $round, $connections held idle connections: VmRSS $held_rss KiB, VmHWM $held_peak KiB"

  fresh_db "open_r$round"
  start_collector "$work" "$run_db" "$scheme" --public-summary
  base=$(status_kib "$collector_pid" VmHWM)
  line=$(LOAD_THREADS=${LOAD_THREADS:-8} run_load "$collector_port" "$scheme" keep "$connections" \
    --duration "$duration")
  peak=$(status_kib "$collector_pid" VmHWM)
  stop_collector
  echo "round $round, $connections connections: $line"
  echo "round $round, $connections connections: VmHWM $peak KiB (at start $base KiB)"
  open_peaks+=("$peak")

  fresh_db "run_r$round"
  start_collector "$work" "$run_db" "$scheme" --public-summary
  watch_rss "$collector_pid" "$work/rss.$round" &
  watcher=$!
  bench_pids+=("$watcher")
  start=$(date +%s)
  line=$(LOAD_THREADS=${LOAD_THREADS:-8} run_load "$collector_port" "$scheme" keep 1024 --count "$reports")
  peak=$(status_kib "$collector_pid" VmHWM)
  rss=$(status_kib "$collector_pid" VmRSS)
  stop_collector
  stop_pid "$watcher"
  echo "round $round, $reports reports in $(($(date +%s) - start)) s: $line"
  echo "round $round, $reports reports: VmHWM $peak KiB, VmRSS at the end $rss KiB," \
    "largest VmRSS seen every 10 s $(cat "$work/rss.$round" 2>/dev/null || echo n/a) KiB"
  run_peaks+=("$peak")
done

open_spread=$(printf '%s\n' "${open_peaks[@]}" | spread)
run_spread=$(printf '%s\n' "${run_peaks[@]}" | spread)
open_most=$(printf '%s\n' "${open_peaks[@]}" | sort -n | tail -n 1)
run_most=$(printf '%s\n' "${run_peaks[@]}" | sort -n | tail -n 1)
goal "peak RSS at $connections open connections < 100 MB" "$open_spread KiB (min / mean / max)" \
  "$((open_most < limit_kib ? 1 : 0))"
goal "peak RSS across $reports reports < 100 MB" "$run_spread KiB (min / mean / max)" \
  "$((run_most < limit_kib ? 1 : 0))"
record "collector_memory_${store}_${scheme}_open_kib" "$open_most"
record "collector_memory_${store}_${scheme}_run_kib" "$run_most"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
