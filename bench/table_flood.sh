#!/usr/bin/env bash
# The user's agent while another account fills the kernel's socket table
# and floods the agent's port (tests/tools/table_flood.py, run as uid 64123
# through setpriv: LISTENERS listening sockets, 100,000 by default, and
# connections as fast as one process makes them), once for each way the
# agent may find the table (WAYS): "sock_diag" as the machine gives it,
# and each refusal of netlink that tests/support/netlink_refusal.cpp
# preloads (EPERM, EACCES, ENOSYS, EINVAL, send-EACCES, garbled), which
# leaves the text form. For each: the user's GET /api/state (REQUESTS of
# them, one after another, a new connection each), p50 / p99 / max and how
# many failed; `ram-tormel send` 20 times; the agent's CPU time; how many
# log lines tell of the fallback; what the flood made and got.
# Goals: p99 under 1 s, send 20 of 20, another account answered nothing.
# Needs root (for setpriv), python3 and curl.
#
#   bench/table_flood.sh                  # uses build/
#   WAYS="sock_diag EPERM" LISTENERS=20000 bench/table_flood.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need curl curl
need_exe
[[ $(id -u) -eq 0 ]] || { echo "needs root, to act as another account through setpriv" >&2; exit 1; }
ways=${WAYS:-"sock_diag EPERM EACCES ENOSYS EINVAL send-EACCES"}
listeners=${LISTENERS:-100000}
requests=${REQUESTS:-200}
shim=$build_dir/tests/libnetlink_refusal.so
[[ -f $shim ]] || { echo "$shim not found; build first (ninja -C $build_dir netlink_refusal)" >&2; exit 1; }
flood_tool=$bench_root/tests/tools/table_flood.py

work=$(bench_tempdir)
chmod 755 "$work"
python3 "$bench_root/tests/tools/report_sink.py" --log "$work/sink.log" >"$work/sink.port" &
bench_pids+=("$!")
wait_for "[[ -s '$work/sink.port' ]]"
sink_port=$(head -n 1 "$work/sink.port")

cpu_ms() {
  awk '{ print int(($14 + $15) * 1000 / '"$(getconf CLK_TCK)"') }' "/proc/$1/stat"
}

for way in $ways; do
  home=$(bench_tempdir)
  enable_reporting "$home" "http://127.0.0.1:$sink_port/status/200"
  preload=()
  if [[ $way != sock_diag ]]; then
    preload=(LD_PRELOAD="$shim" TORMEL_NETLINK_REFUSAL="$way")
  fi
  start_agent "$home" "${preload[@]}"
  /usr/bin/setpriv --reuid=64123 --regid=64123 --clear-groups \
    /usr/bin/python3 "$flood_tool" "$agent_port" "$listeners" 300 \
    >"$home/flood.out" 2>"$home/flood.err" &
  flood_pid=$!
  bench_pids+=("$flood_pid")
  for _ in $(seq 1 60); do
    grep -q flooding "$home/flood.out" 2>/dev/null && break
    sleep 1
  done
  grep -q flooding "$home/flood.out" || { echo "the flood did not start:"; cat "$home/flood.err"; exit 1; } >&2
  rows=$(cat /proc/net/tcp /proc/net/tcp6 | wc -l)
  cpu_before=$(cpu_ms "$agent_pid")
  : >"$home/times"
  failed=0
  for _ in $(seq 1 "$requests"); do
    got=$(curl --noproxy '*' -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' \
      -H "X-RAM-TORMEL-TOKEN: $agent_token" "http://127.0.0.1:$agent_port/api/state" || true)
    [[ ${got%% *} == 200 ]] || failed=$((failed + 1))
    echo "${got#* }" >>"$home/times"
  done
  sent=0
  for _ in $(seq 1 20); do
    if env -i HOME="$home" PATH=/usr/bin:/bin "${preload[@]}" "$exe" send >/dev/null 2>>"$home/send.err"; then
      sent=$((sent + 1))
    fi
  done
  cpu_after=$(cpu_ms "$agent_pid")
  kill -TERM "$flood_pid"
  wait "$flood_pid" || true
  read -r p50 p99 most < <(sort -n "$home/times" | awk '{ t[NR] = $1 } END {
    i50 = int(NR * 0.50 + 0.5); i99 = int(NR * 0.99 + 0.5); if (i99 < 1) i99 = 1
    printf "%.1f %.1f %.1f\n", t[i50] * 1000, t[i99] * 1000, t[NR] * 1000 }')
  fallback_lines=$(grep -c "reading /proc/net/tcp" "$home/agent.err" || true)
  echo "$way, $rows table rows: /api/state p50 $p50 ms, p99 $p99 ms, max $most ms," \
    "$failed of $requests failed; send $sent of 20; agent CPU $((cpu_after - cpu_before)) ms;" \
    "fallback log lines $fallback_lines; flood: $(tail -n 1 "$home/flood.out")"
  record "table_flood.$way.p99_ms" "$p99"
  goal "$way: /api/state p99 under 1 s" "$p99 ms" "$(awk -v t="$p99" 'BEGIN { print (t < 1000) ? 1 : 0 }')"
  goal "$way: send 20 of 20" "$sent of 20" "$([[ $sent -eq 20 ]] && echo 1 || echo 0)"
  goal "$way: another account answered nothing" "$(tail -n 1 "$home/flood.out")" \
    "$(grep -q ', answered 0$' "$home/flood.out" && echo 1 || echo 0)"
  stop_pid "$agent_pid"
done
