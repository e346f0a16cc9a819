#!/usr/bin/env bash
# What hostile local peers cost the agent, each flood against a fresh agent
# (bench/peer_flood.py makes the traffic, all on 127.0.0.1):
# - 120 connections (the agent holds at most 128) each sending a 1 MiB body,
#   half without the token, half to POST /api/send, which ignores bodies:
#   peak RSS (VmHWM);
# - 120 connections each holding 60 KB of an unfinished header: peak RSS;
# - 120 token-bearing GET /api/state at once while a settings change waits
#   in a systemctl that does not return: the most threads seen
#   (/proc/PID/status, sampled every 10 ms), and every answer once it does.
# Goals: peak RSS <= 64 MB under each flood; at most 32 threads.
#
#   bench/peer_flood.sh                       # uses build/
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need curl curl
need_exe
ulimit -n 4096 2>/dev/null || true
flood="$bench_root/bench/peer_flood.py"

for kind in bodies headers; do
  home=$(bench_tempdir)
  start_agent "$home"
  python3 "$flood" "$agent_port" "$agent_token" "$kind"
  peak=$(status_kib "$agent_pid" VmHWM)
  echo "$kind flood: agent peak RSS $peak KiB, still answering:" \
    "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' \
      -H "X-RAM-TORMEL-TOKEN: $agent_token" "http://127.0.0.1:$agent_port/api/state")"
  record "flood.$kind.peak_kib" "$peak"
  goal "peak RSS <= 64 MB under the $kind flood" "$peak KiB" \
    "$(awk -v k="$peak" 'BEGIN { print (k <= 65536) ? 1 : 0 }')"
  stop_pid "$agent_pid"
done

# A systemctl whose enable waits until the file go appears (60 s at most).
home=$(bench_tempdir)
bin="$home/fakebin"
mkdir -p "$bin"
cat >"$bin/systemctl" <<'EOF'
#!/bin/sh
d=$(dirname "$0")
echo "$*" >>"$d/log"
if [ "$2" = enable ]; then
  i=0
  while [ ! -f "$d/go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
fi
exit 0
EOF
chmod 755 "$bin/systemctl"
start_agent "$home" PATH="$bin:/usr/bin:/bin"
api="http://127.0.0.1:$agent_port"
curl --noproxy '*' -s -o "$home/change.out" -H "X-RAM-TORMEL-TOKEN: $agent_token" \
  -d '{"enabled":false,"start_with_linux":true,"endpoint":"https://reports.example/"}' \
  "$api/api/settings" &
change_pid=$!
bench_pids+=("$change_pid")
wait_for "[[ -s '$bin/log' ]]"
fifo="$home/hold"
mkfifo "$fifo"
python3 "$flood" "$agent_port" "$agent_token" state 120 <"$fifo" >"$home/state.out" &
state_pid=$!
bench_pids+=("$state_pid")
exec 3>"$fifo"
wait_for "grep -q sent '$home/state.out'"
most=0
for _ in $(seq 1 200); do
  n=$(thread_count "$agent_pid")
  ((n > most)) && most=$n
  sleep 0.01
done
echo "while systemctl waits: 403 without the token took" \
  "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code} in %{time_total} s' "$api/api/state"), the page" \
  "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code} in %{time_total} s' "$api/?token=$agent_token")"
touch "$bin/go"
exec 3>&-
wait "$state_pid" || true
wait "$change_pid" || true
echo "120 state requests behind a stuck systemctl: at most $most threads; $(cat "$home/state.out" | tail -n 1);" \
  "the change: $(cat "$home/change.out")"
record "flood.state.threads" "$most"
goal "at most 32 threads with 120 requests waiting" "$most" "$(((most <= 32) ? 1 : 0))"
