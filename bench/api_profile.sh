#!/usr/bin/env bash
# Where a GET /api/state goes: the agent and bench/floor_probe each run under
# valgrind's callgrind while wrk sends kept-alive state requests over one
# connection for DURATION seconds (5 by default); prints the instructions
# per request of each and the agent's costliest functions (inclusive, then
# self). Instruction counts do not depend on the machine's load.
#
#   bench/api_profile.sh
#   BUILD_DIR=build-x DURATION=10 TOP=40 bench/api_profile.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

duration=${DURATION:-5}
top=${TOP:-25}
need wrk wrk
need valgrind valgrind
need curl curl
need_exe
probe_exe=$build_dir/bench/floor_probe
[[ -x $probe_exe ]] || { echo "no floor probe at $probe_exe (ninja -C build floor_probe)" >&2; exit 1; }

out=$(bench_tempdir)
home=$(bench_tempdir)
real_exe=$exe
exe="valgrind"
# start_agent runs "$exe run": callgrind in front of the agent.
env -i HOME="$home" PATH=/usr/bin:/bin TZ=UTC valgrind --tool=callgrind \
  --callgrind-out-file="$out/agent.%p" "$real_exe" run 2>>"$home/agent.err" &
agent_pid=$!
bench_pids+=("$agent_pid")
session="$home/.local/state/ram-tormel/session.json"
for _ in $(seq 1 3000); do [[ -s $session ]] && break; sleep 0.01; done
[[ -s $session ]] || { echo "the agent did not start:" >&2; cat "$home/agent.err" >&2; exit 1; }
agent_token=$(sed -n 's/.*"token": "\([0-9a-f]*\)".*/\1/p' "$session")
agent_port=$(sed -n 's/.*"url": "http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$session")
size=$(curl --noproxy '*' -s -H "X-RAM-TORMEL-TOKEN: $agent_token" \
  "http://127.0.0.1:$agent_port/api/state" | wc -c)

port_file=$out/probe.port
valgrind --tool=callgrind --callgrind-out-file="$out/probe.%p" "$probe_exe" "$port_file" "$size" \
  2>"$out/probe.err" &
probe_pid=$!
bench_pids+=("$probe_pid")
for _ in $(seq 1 3000); do [[ -s $port_file ]] && break; sleep 0.01; done
probe_port=$(cat "$port_file")

# Requests answered in one wrk run of DURATION seconds.
requests() {
  wrk -t1 -c1 -d"${duration}s" "$@" | awk '/requests in/ { print $1 }'
}
agent_requests=$(requests -H "X-RAM-TORMEL-TOKEN: $agent_token" "http://127.0.0.1:$agent_port/api/state")
probe_requests=$(requests "http://127.0.0.1:$probe_port/api/state")
kill -TERM "$agent_pid" "$probe_pid"
wait "$agent_pid" 2>/dev/null || true
wait "$probe_pid" 2>/dev/null || true

agent_out=$(ls "$out"/agent.*)
probe_out=$(ls "$out"/probe.[0-9]*)
callgrind_annotate "$agent_out" >"$out/agent.self" 2>/dev/null
callgrind_annotate --inclusive=yes "$agent_out" >"$out/agent.inclusive" 2>/dev/null
callgrind_annotate "$probe_out" >"$out/probe.self" 2>/dev/null
total_ir() {
  awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$1"
}
agent_ir=$(total_ir "$out/agent.self")
probe_ir=$(total_ir "$out/probe.self")
echo "agent: $agent_requests requests, $agent_ir instructions in all (start-up included)"
echo "probe: $probe_requests requests, $probe_ir instructions in all"
awk -v a="$agent_ir" -v an="$agent_requests" -v p="$probe_ir" -v pn="$probe_requests" 'BEGIN {
  printf "per request: agent %.0f, probe %.0f instructions (%.2f x)\n", a / an, p / pn, (a / an) / (p / pn) }'
echo
echo "== the agent, inclusive"
sed -n '/^Ir/,$p' "$out/agent.inclusive" | head -n "$((top + 2))" || true
echo
echo "== the agent, self"
sed -n '/^Ir/,$p' "$out/agent.self" | head -n "$((top + 2))" || true
