#!/usr/bin/env bash
# The idle agent beside an idle node exporter: one agent with reporting off,
# one with reporting on (endpoint: the local HTTPS report sink, trusted via
# SSL_CERT_FILE), and the node exporter, all started together and left alone.
# After a settling time (start-up, the first report, the worker threads'
# 10 s keep-alive, and the deadlines of the last connection, up to 15 s: a
# cancelled timer still wakes the event loop once at its old expiry) each is
# watched over the same window: CPU time, voluntary context switches summed
# over its live threads, RSS.
# Goals: no wake-up at all between the 5-minute ticks (0 switches in the
# window); idle RSS <= 0.5 x node exporter's with reporting off, and below
# node exporter's with reporting on.
#
#   bench/idle.sh                              # uses build/, 20 s + 60 s
#   BUILD_DIR=build-x SETTLE=20 WINDOW=60 bench/idle.sh
#   WINDOW=270 bench/idle.sh                   # the whole span up to the first tick
set -euo pipefail
source "$(dirname "$0")/lib.sh"

settle=${SETTLE:-20}
window=${WINDOW:-60}
need curl curl
need openssl openssl
need_exe

work=$(bench_tempdir)
make_test_ca "$work"
start_sink "$work"

home_off=$(bench_tempdir)
home_on=$(bench_tempdir)
enable_reporting "$home_on" "https://127.0.0.1:$sink_port/status/200"

start_agent "$home_off"
pid_off=$agent_pid port_off=$agent_port token_off=$agent_token
start_agent "$home_on" SSL_CERT_FILE="$work/ca.crt"
pid_on=$agent_pid port_on=$agent_port token_on=$agent_token
start_node_exporter
echo "agent, reporting off: pid $pid_off; agent, reporting on: pid $pid_on; node exporter: pid $ne_pid"

state() {
  curl --noproxy '*' -s -H "X-RAM-TORMEL-TOKEN: $2" "http://127.0.0.1:$1/api/state"
}
# The first report must have landed before the window opens.
if ! wait_for "state $port_on $token_on | grep -q '\"last_success\":\"2'"; then
  echo "the reporting agent's first upload did not succeed:" >&2
  state "$port_on" "$token_on" >&2
  exit 1
fi
state "$port_off" "$token_off" >/dev/null  # one request to the other agent too
# Once more scraped, as a running node exporter would be.
curl --noproxy '*' -s -o /dev/null "http://127.0.0.1:$ne_port/metrics"
echo "settling for $settle s, then watching for $window s"
sleep "$settle"

declare -A cpu0 vcs0 threads0
for who in off on ne; do
  pid_var=pid_$who
  [[ $who = ne ]] && pid_var=ne_pid
  pid=${!pid_var}
  cpu0[$who]=$(cpu_ticks "$pid")
  vcs0[$who]=$(voluntary_switches "$pid")
  threads0[$who]=$(thread_count "$pid")
done
sleep "$window"

summary="$results_dir/idle.txt"
rows=""
for who in off on ne; do
  pid_var=pid_$who
  [[ $who = ne ]] && pid_var=ne_pid
  pid=${!pid_var}
  case $who in
    off) name="agent, reporting off" ;;
    on) name="agent, reporting on" ;;
    *) name="node exporter" ;;
  esac
  cpu_ms=$(( ($(cpu_ticks "$pid") - ${cpu0[$who]}) * 1000 / clock_tick ))
  vcs=$(( $(voluntary_switches "$pid") - ${vcs0[$who]} ))
  rss=$(status_kib "$pid" VmRSS)
  rows+=$(printf '%-22s %8s %10s %12s %9s %9s' "$name" "${threads0[$who]}/$(thread_count "$pid")" \
    "$cpu_ms" "$vcs" "$rss" "$(status_kib "$pid" VmHWM)")$'\n'
  record "idle.$who.cpu" "$cpu_ms"
  record idle.window "$window"
  record "idle.$who.switches" "$vcs"
  record "idle.$who.rss" "$rss"
  printf -v "rss_$who" '%s' "$rss"
  printf -v "vcs_$who" '%s' "$vcs"
done
printf '%-22s %8s %10s %12s %9s %9s\n%s' process threads cpu_ms vol_switches rss_kib hwm_kib \
  "$rows" | tee "$summary"
echo "(threads: at the window's start/end; cpu in ${window} s, resolution $((1000 / clock_tick)) ms)"

r_off=$(ratio "$rss_off" "$rss_ne")
r_on=$(ratio "$rss_on" "$rss_ne")
echo "ratio agent / node exporter RSS: $r_off reporting off, $r_on reporting on"
goal "no wake-up in the window, reporting off" "$vcs_off switches" "$([[ $vcs_off -eq 0 ]] && echo 1)"
goal "no wake-up in the window, reporting on" "$vcs_on switches" "$([[ $vcs_on -eq 0 ]] && echo 1)"
goal "idle RSS <= 0.5 x node exporter's, reporting off" "$r_off x" \
  "$(awk -v r="$r_off" 'BEGIN { print (r != "n/a" && r <= 0.5) ? 1 : 0 }')"
goal "idle RSS < node exporter's, reporting on" "$r_on x" \
  "$(awk -v r="$r_on" 'BEGIN { print (r != "n/a" && r < 1) ? 1 : 0 }')"
