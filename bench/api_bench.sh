#!/usr/bin/env bash
# The agent's GET /api/state against Debian's prometheus-node-exporter
# serving only its meminfo collector, both on 127.0.0.1, with wrk at 1 and at
# 16 kept-alive connections. The order alternates (ours first at one
# connection, theirs first at sixteen; each further round flips it again).
# Per run: requests/s, p50 and p99 latency, and the server's CPU time per
# request (utime + stime of the whole process from /proc/PID/stat).
# Goals, in every round: >= 30 x node_exporter's requests/s at 16
# connections; p99 <= 0.5 ms at one connection. The summary gives the mean
# and the spread (lowest and highest) over the rounds. The agent runs with a
# fresh HOME, so reporting is off.
#
#   bench/api_bench.sh                        # uses build/, 10 s per run
#   ROUNDS=5 bench/api_bench.sh               # five rounds, as the goals ask
#   BUILD_DIR=build-x DURATION=5 ROUNDS=2 bench/api_bench.sh
#
# The cost of the own-account check (every accepted connection is looked up
# in the kernel's socket table) is measured against the same sources built
# without it, when that build is there:
#   cmake -S . -B build-ungated -G Ninja -DTORMEL_TESTS=OFF \
#     -DTORMEL_BENCH_WITHOUT_ACCOUNT_GATE=ON && ninja -C build-ungated ram-tormel
# (UNGATED_BUILD_DIR names another). Both agents then take wrk at 16
# kept-alive connections, and at 16 connections that close after every
# request, so that each request pays for a new connection; the order
# alternates by round. Goal: kept-alive requests/s with the check within 5 %
# of those without. GATE_ONLY=1 runs this part alone.
#
# The floor: bench/floor_probe (a bare single-threaded epoll server that
# preads /proc/meminfo per request and answers a body of the same size as
# GET /api/state) against the agent, wrk at 16 and at 1 kept-alive
# connection, FLOOR_ROUNDS rounds (3 by default), the order alternating.
# Measure: server CPU time per request. Goal: the agent at most 1.5 x the
# probe at both, in every round. FLOOR_ONLY=1 runs this part alone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

duration=${DURATION:-10}
rounds=${ROUNDS:-1}
need wrk wrk
need curl curl
need_exe

home=$(bench_tempdir)
start_agent "$home"

# The own-account check against the build without it (see the top).
gate_cost() {
  local ungated_dir=${UNGATED_BUILD_DIR:-build-ungated}
  [[ $ungated_dir = /* ]] || ungated_dir="$bench_root/$ungated_dir"
  local ungated_exe=$ungated_dir/linux-agent/ram-tormel
  if [[ ! -x $ungated_exe ]]; then
    echo "no build without the own-account check at $ungated_exe: gate cost not measured"
    return 0
  fi
  local gated_pid=$agent_pid gated_port=$agent_port gated_token=$agent_token
  local gated_exe=$exe ungated_home
  ungated_home=$(bench_tempdir)
  exe=$ungated_exe
  start_agent "$ungated_home"
  exe=$gated_exe
  local ungated_pid=$agent_pid ungated_port=$agent_port ungated_token=$agent_token
  local gate_table="$results_dir/api_gate.txt"
  : >"$gate_table"
  # "<who> <kind> <req/s> <p50 us>" for one wrk run at 16 connections.
  gate_measure() {
    local who=$1 kind=$2 port token output
    if [[ $who = gated ]]; then port=$gated_port token=$gated_token; else port=$ungated_port token=$ungated_token; fi
    local -a extra=()
    [[ $kind = new ]] && extra=(-H "Connection: close")
    output=$(wrk -t4 -c16 -d"${duration}s" --latency -H "X-RAM-TORMEL-TOKEN: $token" "${extra[@]}" \
      "http://127.0.0.1:$port/api/state")
    echo "-- $who, $kind connections"
    echo "$output"
    echo "$who $kind $(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")" \
      "$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$output")")" >>"$gate_table"
  }
  local round
  for round in $(seq "$rounds"); do
    if ((round % 2)); then
      gate_measure gated kept; gate_measure ungated kept; gate_measure ungated new; gate_measure gated new
    else
      gate_measure ungated kept; gate_measure gated kept; gate_measure gated new; gate_measure ungated new
    fi
  done
  echo
  echo "== own-account check ($duration s per run, $rounds round(s); means over rounds)"
  awk '
    { k = $1 " " $2; n[k]++; rps[k] += $3; p50[k] += $4 }
    END {
      split("gated kept,ungated kept,gated new,ungated new", keys, ",")
      printf "%-8s %-5s %12s %10s\n", "agent", "conns", "req/s", "p50_us"
      for (i = 1; i <= 4; i++) { k = keys[i]; split(k, f, " ")
        printf "%-8s %-5s %12.0f %10.1f\n", f[1], f[2], rps[k] / n[k], p50[k] / n[k] }
      kept = (rps["gated kept"] / n["gated kept"]) / (rps["ungated kept"] / n["ungated kept"])
      g = rps["gated new"] / n["gated new"]; u = rps["ungated new"] / n["ungated new"]
      printf "kept-alive req/s with / without the check: %.3f\n", kept
      printf "a new connection: %.1f us with the check, %.1f us without (16 at once: 16 / req/s)\n",
        16e6 / g, 16e6 / u
      printf "GATE_KEPT_RATIO %.3f\n", kept
    }' "$gate_table" | tee "$results_dir/api_gate_summary.txt"
  local kept_ratio
  kept_ratio=$(awk '/^GATE_KEPT_RATIO/ { print $2 }' "$results_dir/api_gate_summary.txt")
  record "api.gate.kept_ratio" "$kept_ratio"
  goal "kept-alive req/s at 16 connections within 5 % of the build without the check" \
    "$kept_ratio" "$(awk -v r="$kept_ratio" 'BEGIN { print (r >= 0.95) ? 1 : 0 }')"
  kill -TERM "$ungated_pid" 2>/dev/null || true
  agent_pid=$gated_pid
}
# Latency text from wrk (e.g. 512.00us, 1.20ms, 2.00s) in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1e3;
    else if (v ~ /m$/) print n * 6e7; else if (v ~ /s$/) print n * 1e6; else print n }'
}

# The agent against the floor probe (see the top).
floor_cost() {
  local probe_exe=$build_dir/bench/floor_probe
  if [[ ! -x $probe_exe ]]; then
    echo "no floor probe at $probe_exe (ninja -C build floor_probe): floor not measured"
    return 0
  fi
  local size port_file probe_pid probe_port
  size=$(curl --noproxy '*' -s -H "X-RAM-TORMEL-TOKEN: $agent_token" \
    "http://127.0.0.1:$agent_port/api/state" | wc -c)
  port_file=$(bench_tempdir)/probe.port
  "$probe_exe" "$port_file" "$size" &
  probe_pid=$!
  bench_pids+=("$probe_pid")
  wait_for "test -s '$port_file'"
  probe_port=$(cat "$port_file")
  echo "floor probe pid $probe_pid on 127.0.0.1:$probe_port, body $size B" \
    "(probe: $(curl --noproxy '*' -s "http://127.0.0.1:$probe_port/api/state" | wc -c) B)"
  local floor_table="$results_dir/api_floor.txt"
  : >"$floor_table"
  # Appends "<who> <conns> <req/s> <cpu us/req> <round>" for one wrk run.
  floor_measure() {
    local who=$1 conns=$2 pid port before after output requests rps
    local -a header=()
    if [[ $who = agent ]]; then
      pid=$agent_pid port=$agent_port header=(-H "X-RAM-TORMEL-TOKEN: $agent_token")
    else
      pid=$probe_pid port=$probe_port
    fi
    local threads=$((conns < 4 ? conns : 4))
    before=$(cpu_ticks "$pid")
    output=$(wrk -t"$threads" -c"$conns" -d"${duration}s" "${header[@]}" \
      "http://127.0.0.1:$port/api/state")
    after=$(cpu_ticks "$pid")
    requests=$(awk '/requests in/ { print $1 }' <<<"$output")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
    echo "$who $conns $rps $(awk -v t=$((after - before)) -v hz="$clock_tick" -v n="$requests" \
      'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }') $round" | tee -a "$floor_table"
  }
  local round
  for round in $(seq "${FLOOR_ROUNDS:-3}"); do
    if ((round % 2)); then
      floor_measure agent 16; floor_measure probe 16; floor_measure probe 1; floor_measure agent 1
    else
      floor_measure probe 16; floor_measure agent 16; floor_measure agent 1; floor_measure probe 1
    fi
  done
  echo
  echo "== the agent against the floor probe ($duration s per run; CPU us per request)"
  awk '
    { v[$1 " " $2 " " $5] = $4; r[$5] = 1 }
    END {
      printf "%-6s %10s %10s %7s %10s %10s %7s\n", "round", "agent@16", "probe@16", "x", "agent@1", "probe@1", "x"
      worst = 0
      for (i = 1; i in r; i++) {
        a16 = v["agent 16 " i]; p16 = v["probe 16 " i]; a1 = v["agent 1 " i]; p1 = v["probe 1 " i]
        q16 = p16 ? a16 / p16 : 0; q1 = p1 ? a1 / p1 : 0
        if (q16 > worst) worst = q16; if (q1 > worst) worst = q1
        printf "%-6d %10.2f %10.2f %7.2f %10.2f %10.2f %7.2f\n", i, a16, p16, q16, a1, p1, q1 }
      printf "FLOOR_WORST %.2f\n", worst
    }' "$floor_table" | tee "$results_dir/api_floor_summary.txt"
  local worst
  worst=$(awk '/^FLOOR_WORST/ { print $2 }' "$results_dir/api_floor_summary.txt")
  record "api.floor.worst_ratio" "$worst"
  goal "agent CPU per GET /api/state <= 1.5 x the floor probe at 16 and 1, every round" \
    "$worst x (highest)" "$(awk -v r="$worst" 'BEGIN { print (r <= 1.5) ? 1 : 0 }')"
  stop_pid "$probe_pid"
}

if [[ -n ${FLOOR_ONLY:-} ]]; then
  floor_cost
  exit 0
fi

if [[ -n ${GATE_ONLY:-} ]]; then
  gate_cost
  exit 0
fi

start_node_exporter
ours_url="http://127.0.0.1:$agent_port/api/state"
theirs_url="http://127.0.0.1:$ne_port/metrics"
echo "agent pid $agent_pid on 127.0.0.1:$agent_port, RSS $(status_kib "$agent_pid" VmRSS) KiB"
echo "node exporter pid $ne_pid on 127.0.0.1:$ne_port, RSS $(status_kib "$ne_pid" VmRSS) KiB"
echo "answer sizes: ours $(curl --noproxy '*' -s -H "X-RAM-TORMEL-TOKEN: $agent_token" "$ours_url" | wc -c) B," \
  "theirs $(curl --noproxy '*' -s "$theirs_url" | wc -c) B"

table="$results_dir/api.txt"
: >"$table"
# One wrk run; appends "<who> <conns> <req/s> <p50 us> <p99 us> <cpu us/req> <errors> <round>".
measure() {
  local who=$1 conns=$2 pid url
  local -a header=()
  if [[ $who = ours ]]; then
    pid=$agent_pid url=$ours_url header=(-H "X-RAM-TORMEL-TOKEN: $agent_token")
  else
    pid=$ne_pid url=$theirs_url
  fi
  local threads=$((conns < 4 ? conns : 4))
  local before after output
  before=$(cpu_ticks "$pid")
  output=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "${header[@]}" "$url")
  after=$(cpu_ticks "$pid")
  echo "-- $who, $conns connection(s)"
  echo "$output"
  local rps requests p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
  requests=$(awk '/requests in/ { print $1 }' <<<"$output")
  p50=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$output")")
  p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$output")")
  errors=$(awk '/Non-2xx|Socket errors/ { n++ } END { print n ? "yes" : "none" }' <<<"$output")
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$clock_tick" -v n="$requests" \
    'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }')
  echo "$who $conns $rps $p50 $p99 $cpu_us $errors $round" >>"$table"
}

for round in $(seq "$rounds"); do
  if ((round % 2)); then
    measure ours 1; measure theirs 1; measure theirs 16; measure ours 16
  else
    measure theirs 1; measure ours 1; measure ours 16; measure theirs 16
  fi
done
echo "agent max RSS $(status_kib "$agent_pid" VmHWM) KiB, node exporter max RSS $(status_kib "$ne_pid" VmHWM) KiB"

echo
echo "== summary ($duration s per run, $rounds round(s); means over rounds)"
awk '
  { k = $1 " " $2; n[k]++; rps[k] += $3; p50[k] += $4; p99[k] += $5; cpu[k] += $6
    if ($7 != "none") err[k] = 1 }
  END {
    printf "%-7s %5s %12s %10s %10s %12s %s\n", "server", "conns", "req/s", "p50_us", "p99_us", "cpu_us/req", "errors"
    split("ours 1,theirs 1,ours 16,theirs 16", keys, ",")
    for (i = 1; i <= 4; i++) { k = keys[i]; split(k, f, " ")
      printf "%-7s %5s %12.0f %10.1f %10.1f %12.2f %s\n", f[1], f[2], rps[k] / n[k], p50[k] / n[k],
        p99[k] / n[k], cpu[k] / n[k], err[k] ? "YES" : "none" }
  }' "$table" | tee "$results_dir/api_summary.txt"

read -r o1 t1 o16 t16 p99_1 cpu_o16 cpu_t16 < <(awk '
  { k = $1 " " $2; n[k]++; rps[k] += $3; p99[k] += $5; cpu[k] += $6 }
  END { printf "%f %f %f %f %f %f %f\n", rps["ours 1"] / n["ours 1"], rps["theirs 1"] / n["theirs 1"],
    rps["ours 16"] / n["ours 16"], rps["theirs 16"] / n["theirs 16"], p99["ours 1"] / n["ours 1"],
    cpu["ours 16"] / n["ours 16"], cpu["theirs 16"] / n["theirs 16"] }' "$table")
r16=$(ratio "$o16" "$t16")
while read -r who conns rps p50 p99 cpu; do
  record "api.$who.$conns.rps" "$rps"
  record "api.$who.$conns.p50" "$p50"
  record "api.$who.$conns.p99" "$p99"
  record "api.$who.$conns.cpu" "$cpu"
done < <(awk '
  { k = $1 " " $2; n[k]++; rps[k] += $3; p50[k] += $4; p99[k] += $5; cpu[k] += $6 }
  END { for (k in n) printf "%s %.0f %.0f %.0f %.1f\n", k, rps[k] / n[k], p50[k] / n[k], p99[k] / n[k], cpu[k] / n[k] }' "$table")
echo "ratio ours / node exporter req/s: $(ratio "$o1" "$t1") at 1 connection, $r16 at 16"
echo "ratio node exporter / ours CPU per request at 16: $(ratio "$cpu_t16" "$cpu_o16")"
# The spread over the rounds, and the goals judged round by round.
echo
echo "== spread over $rounds round(s): lowest .. highest"
awk '
  { k = $1 " " $2
    if (!(k in lo)) { lo[k] = hi[k] = $3; plo[k] = phi[k] = $5 }
    if ($3 < lo[k]) lo[k] = $3; if ($3 > hi[k]) hi[k] = $3
    if ($5 < plo[k]) plo[k] = $5; if ($5 > phi[k]) phi[k] = $5 }
  END {
    split("ours 1,theirs 1,ours 16,theirs 16", keys, ",")
    for (i = 1; i <= 4; i++) { k = keys[i]
      printf "%-10s req/s %8.0f .. %-8.0f p99_us %7.1f .. %.1f\n", k, lo[k], hi[k], plo[k], phi[k] }
  }' "$table" | tee "$results_dir/api_spread.txt"
read -r r16_lo r16_hi p99_hi < <(awk '
  { k = $1 " " $2 " " $8; v[k] = $3; p[k] = $5; r[$8] = 1 }
  END { lo = ""; hi = ""; ph = 0
    for (i in r) { q = v["ours 16 " i] / v["theirs 16 " i]
      if (lo == "" || q < lo) lo = q; if (hi == "" || q > hi) hi = q
      if (p["ours 1 " i] > ph) ph = p["ours 1 " i] }
    printf "%.2f %.2f %.1f\n", lo, hi, ph }' "$table")
echo "ratio at 16 connections per round: $r16_lo .. $r16_hi; worst p99 at 1 connection: $p99_hi us"
goal ">= 30 x node exporter's req/s at 16 connections, every round" "$r16_lo x (lowest)" \
  "$(awk -v r="$r16_lo" 'BEGIN { print (r >= 30) ? 1 : 0 }')"
goal "p99 <= 0.5 ms at 1 connection, every round" "$(printf '%.0f' "$p99_hi") us (highest)" \
  "$(awk -v p="$p99_hi" 'BEGIN { print (p <= 500) ? 1 : 0 }')"

echo
gate_cost

echo
floor_cost
