#!/usr/bin/env bash
# What a hostile report server and a damaged history file cost the agent's
# memory. Two agents each make ATTEMPTS attempts (2,100: more than the
# 2,016 records the history holds, so each rewrites it at least once),
# driven by POST /api/send one after the other: one against the local HTTPS
# sink's /status/200, one against its /long-redirect/307/100000, a redirect
# with a Location of 100 kB. Then two starts with reporting off: one over a
# history of 2,000 ordinary records, one over the same records with a line
# of 10 MiB in their middle. Each with its peak RSS (VmHWM) and its RSS at
# the end (VmRSS), the history file's size and its records.
# Goals: the hostile run's VmHWM and VmRSS within 2 MiB of the normal run's;
# the start over the 10 MiB line within 2 MiB of the ordinary start; the
# history file below 8 MiB.
#
#   bench/history_bounds.sh                      # uses build/
#   BUILD_DIR=build-x ATTEMPTS=3000 bench/history_bounds.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

attempts=${ATTEMPTS:-2100}
need curl curl
need openssl openssl
need_exe

work=$(bench_tempdir)
make_test_ca "$work"
start_sink "$work"

# ATTEMPTS attempts, each started once the one before has ended.
drive() {
  python3 - "$agent_port" "$agent_token" "$attempts" <<'EOF'
import http.client, json, sys, time
port, token, attempts = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
headers = {"X-RAM-TORMEL-TOKEN": token, "Content-Type": "application/json"}
def call(method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, body=body, headers=headers)
    answer = connection.getresponse()
    data = answer.read()
    connection.close()
    return answer.status, data
def wait_over():
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        status, data = call("GET", "/api/state")
        if status == 200 and not json.loads(data)["reporting"]:
            return
        time.sleep(0.001)
    sys.exit("an attempt did not end")
wait_over()
for _ in range(attempts - 1):
    status, _ = call("POST", "/api/send", "{}")
    if status != 200:
        sys.exit("send answered %d" % status)
    wait_over()
EOF
}

field_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
history_of() { echo "$1/.local/state/ram-tormel/history.jsonl"; }
file_size() { stat -c %s "$1"; }
line_count() { wc -l <"$1"; }

declare -A hwm rss size records
run_attempts() {
  local who=$1 path=$2 home
  home=$(bench_tempdir)
  enable_reporting "$home" "https://127.0.0.1:$sink_port$path"
  start_agent "$home" SSL_CERT_FILE="$work/ca.crt"
  local began=$SECONDS
  drive
  hwm[$who]=$(field_kb "$agent_pid" VmHWM)
  rss[$who]=$(field_kb "$agent_pid" VmRSS)
  size[$who]=$(file_size "$(history_of "$home")")
  records[$who]=$(line_count "$(history_of "$home")")
  echo "$who: $attempts attempts in $((SECONDS - began)) s"
  stop_pid "$agent_pid"
}
run_attempts normal /status/200
run_attempts hostile /long-redirect/307/100000

# The same 2,000 records, with or without 10 MiB of one line among them.
run_start() {
  local who=$1 planted=$2 home
  home=$(bench_tempdir)
  HOME=$home "$exe" status >/dev/null
  mkdir -p "$(dirname "$(history_of "$home")")"
  python3 - "$(history_of "$home")" "$planted" <<'EOF'
import json, sys
path, planted = sys.argv[1], sys.argv[2] == "1"
with open(path, "w") as out:
    for i in range(2000):
        out.write(json.dumps({"at": "2026-01-02T03:04:05Z", "trigger": "tick",
                              "endpoint": "https://reports.example/api/ram/report",
                              "body": '{"device_id":"00112233445566778899aabbccddeeff",'
                                      '"total_bytes":8000000000,"available_bytes":%d,'
                                      '"reported_at":"2026-01-02T03:04:05Z"}' % i,
                              "outcome": "ok", "status": 200, "ms": 12},
                             separators=(",", ":")) + "\n")
        if planted and i == 999:
            out.write("x" * (10 << 20) + "\n")
EOF
  start_agent "$home"
  # The start's work is over once the page answers.
  curl --noproxy '*' -s -o /dev/null -H "X-RAM-TORMEL-TOKEN: $agent_token" \
    "http://127.0.0.1:$agent_port/api/history"
  hwm[$who]=$(field_kb "$agent_pid" VmHWM)
  rss[$who]=$(field_kb "$agent_pid" VmRSS)
  size[$who]=$(file_size "$(history_of "$home")")
  records[$who]=$(line_count "$(history_of "$home")")
  stop_pid "$agent_pid"
}
run_start start 0
run_start start_10mib 1

summary="$results_dir/history_bounds.txt"
{
  echo "== agent memory and history file (KiB; bytes; lines)"
  printf '%-14s %10s %10s %12s %8s\n' run VmHWM VmRSS file_bytes records
  for who in normal hostile start start_10mib; do
    printf '%-14s %10s %10s %12s %8s\n' "$who" "${hwm[$who]}" "${rss[$who]}" "${size[$who]}" \
      "${records[$who]}"
  done
  echo
  d_hwm=$((hwm[hostile] - hwm[normal]))
  d_rss=$((rss[hostile] - rss[normal]))
  d_start=$((hwm[start_10mib] - hwm[start]))
  goal "hostile VmHWM - normal VmHWM <= 2048 KiB" "$d_hwm KiB" "$((d_hwm <= 2048))"
  goal "hostile VmRSS - normal VmRSS <= 2048 KiB" "$d_rss KiB" "$((d_rss <= 2048))"
  goal "start over a 10 MiB line: VmHWM - ordinary start's <= 2048 KiB" "$d_start KiB" \
    "$((d_start <= 2048))"
  goal "hostile history file < 8 MiB" "${size[hostile]} B" "$((size[hostile] < 8388608))"
} | tee "$summary"
