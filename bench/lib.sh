# Helpers shared by the benchmark scripts; sourced, not run.
# Everything here listens on and talks to 127.0.0.1 only.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir = /* ]] || build_dir="$bench_root/$build_dir"
exe=${TORMEL_EXE:-$build_dir/linux-agent/ram-tormel}
results_dir="$bench_root/bench/results"
mkdir -p "$results_dir"

# Processes started through these helpers; ended by pid on exit.
bench_pids=()
bench_dirs=()
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  bench_pids=()
  local dir
  for dir in "${bench_dirs[@]}"; do rm -rf "$dir"; done
  bench_dirs=()
}
trap bench_cleanup EXIT

bench_tempdir() {
  local dir
  dir=$(mktemp -d)
  bench_dirs+=("$dir")
  echo "$dir"
}

need() {
  local tool=$1 package=$2
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found; install it with: apt-get install $package" >&2
    exit 1
  fi
}

need_exe() {
  if [[ ! -x "$exe" ]]; then
    echo "$exe not found; build first (ninja -C $build_dir ram-tormel)" >&2
    exit 1
  fi
}

# A port that was free a moment ago on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A bounded wait for a condition (a shell command): 10 s at most.
wait_for() {
  local _
  for _ in $(seq 1 1000); do
    eval "$1" && return 0
    sleep 0.01
  done
  return 1
}

# Only the agent's own environment: no proxy, the given HOME, UTC.
# Further NAME=value pairs may follow the home directory.
# Sets agent_pid, agent_port, agent_token.
start_agent() {
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin TZ=UTC "$@" "$exe" run 2>>"$home/agent.err" &
  agent_pid=$!
  bench_pids+=("$agent_pid")
  local session="$home/.local/state/ram-tormel/session.json"
  if ! wait_for "[[ -s '$session' ]]"; then
    echo "the agent did not start:" >&2
    cat "$home/agent.err" >&2
    exit 1
  fi
  agent_token=$(sed -n 's/.*"token": "\([0-9a-f]*\)".*/\1/p' "$session")
  agent_port=$(sed -n 's/.*"url": "http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$session")
}

# Writes home's settings.json (through `status`, which makes it with a
# device identifier) with reporting switched on toward endpoint.
enable_reporting() {
  local home=$1 endpoint=$2
  HOME=$home "$exe" status >/dev/null
  python3 - "$home/.config/ram-tormel/settings.json" "$endpoint" <<'EOF'
import json, sys
path, endpoint = sys.argv[1:]
settings = json.load(open(path))
settings.update(enabled=True, endpoint=endpoint)
with open(path, "w") as out:
    json.dump(settings, out, indent=2)
EOF
}

# A server just started in the background: ended on exit, and waited for
# until its condition holds (or its log is shown and the script stops).
await_start() {
  local pid=$1 what=$2 condition=$3 log=$4
  bench_pids+=("$pid")
  if ! wait_for "$condition"; then
    echo "$what did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
}

node_exporter_bin=/usr/bin/prometheus-node-exporter

# Installs Debian's node exporter when it is missing. Services are never
# started by the package here (see policy-rc.d); we start our own copy.
ensure_node_exporter() {
  [[ -x $node_exporter_bin ]] && return 0
  echo "installing prometheus-node-exporter (apt-get)" >&2
  local sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    prometheus-node-exporter >&2
  [[ -x $node_exporter_bin ]] || { echo "node exporter still missing" >&2; exit 1; }
}

# Sets ne_pid and ne_port: the meminfo collector only, on loopback.
start_node_exporter() {
  ensure_node_exporter
  ne_port=$(free_port)
  local log
  log=$(bench_tempdir)/node_exporter.log
  "$node_exporter_bin" --collector.disable-defaults --collector.meminfo \
    --web.listen-address="127.0.0.1:$ne_port" 2>"$log" &
  ne_pid=$!
  await_start "$ne_pid" "node exporter" \
    "curl --noproxy '*' -sf -o /dev/null http://127.0.0.1:$ne_port/metrics" "$log"
}

# Ends one process started above, by pid.
stop_pid() {
  local pid=$1
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

# CPU time (user + system) of a process and all its threads, in clock ticks.
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

clock_tick=$(getconf CLK_TCK)

# Voluntary context switches summed over the live threads of a process.
# Threads that have ended are not counted; use the 15 s settling time.
voluntary_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '$1 == "voluntary_ctxt_switches:" { n += $2 } END { print n + 0 }'
}

thread_count() {
  awk '$1 == "Threads:" { print $2 }' "/proc/$1/status"
}

# A field of /proc/PID/status in KiB (VmRSS, VmHWM).
status_kib() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}

# A throw-away CA and a certificate for 127.0.0.1 in the given directory
# (ca.crt, server.crt, server.key).
make_test_ca() {
  local work=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 -subj "/CN=bench CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -set_serial 2 -days 2 -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null
}

# Starts the local report sink over HTTPS with the CA of make_test_ca; with
# a second argument it records every request there (JSON lines).
# Sets sink_pid and sink_port.
start_sink() {
  local work=$1 log=${2:-}
  python3 "$bench_root/tests/tools/report_sink.py" --cert "$work/server.crt" \
    --key "$work/server.key" ${log:+--log "$log"} >"$work/sink.port" &
  sink_pid=$!
  bench_pids+=("$sink_pid")
  wait_for "[[ -s '$work/sink.port' ]]" || { echo "the sink did not start" >&2; exit 1; }
  sink_port=$(head -n 1 "$work/sink.port")
}

# A ratio with two decimals; "n/a" when the divisor is zero or missing.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

# Prints a goal line: "goal: <text>: <measured> -> met|MISSED".
goal() {
  local text=$1 measured=$2 met=$3
  printf 'goal: %s: %s -> %s\n' "$text" "$measured" "$([[ $met = 1 ]] && echo met || echo MISSED)"
}

# Keeps one measured figure for bench/run_all.sh's table: "<key> <value>".
record() {
  local key=$1 value=$2
  local file="$results_dir/figures.txt"
  [[ -f $file ]] && sed -i "/^$key /d" "$file"
  echo "$key $value" >>"$file"
}
