#!/usr/bin/env bash
# Load on the agent's local API: GET /api/state with the token header over
# 16 kept-alive connections for a few seconds (wrk, from Debian's package).
# Prints wrk's summary, then requests per second and the agent's peak RSS.
# Everything stays on 127.0.0.1; the agent runs with a fresh HOME, so
# reporting is off and nothing is uploaded.
#
#   bench/api_bench.sh            # uses build/, 5 seconds
#   BUILD_DIR=build-x DURATION=10 bench/api_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
duration=${DURATION:-5}
connections=${CONNECTIONS:-16}
threads=${THREADS:-4}
exe="$build_dir/linux-agent/ram-tormel"

if ! command -v wrk >/dev/null; then
  echo "wrk not found; install it with: apt-get install wrk" >&2
  exit 1
fi
if [[ ! -x "$exe" ]]; then
  echo "$exe not found; build first (scripts/build.sh)" >&2
  exit 1
fi

home=$(mktemp -d)
agent_pid=""
cleanup() {
  if [[ -n "$agent_pid" ]] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

env -i HOME="$home" PATH=/usr/bin:/bin TZ=UTC "$exe" run 2>"$home/agent.err" &
agent_pid=$!

session="$home/.local/state/ram-tormel/session.json"
for _ in $(seq 1 500); do
  [[ -s "$session" ]] && break
  sleep 0.01
done
if [[ ! -s "$session" ]]; then
  echo "the agent did not start:" >&2
  cat "$home/agent.err" >&2
  exit 1
fi
token=$(sed -n 's/.*"token": "\([0-9a-f]*\)".*/\1/p' "$session")
port=$(sed -n 's/.*"url": "http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$session")

rss_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }
echo "agent pid $agent_pid on 127.0.0.1:$port, RSS at start $(rss_kib VmRSS) KiB"

output=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency \
  -H "X-RAM-TORMEL-TOKEN: $token" "http://127.0.0.1:$port/api/state")
echo "$output"

requests=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
peak=$(rss_kib VmHWM)
echo
echo "requests/s: $requests"
echo "agent max RSS: $peak KiB"
