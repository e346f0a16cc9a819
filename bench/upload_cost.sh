#!/usr/bin/env bash
# One report upload against the local HTTPS sink: CPU time (user + sys) and
# bytes on the wire per attempt. Ours is upload_bench, which calls the
# agent's own upload code: the first attempt of a process (which opens and
# initialises libcurl) and the later ones, each on a fresh TLS connection as
# the agent makes it. The peer is the curl command posting the same body with
# the same headers, one process per upload. Every connection passes through
# bench/byte_relay.py, which counts its TCP payload bytes. Nothing leaves
# 127.0.0.1.
# Usage: bench/upload_cost.sh [path/to/upload_bench] [processes] [attempts per process]
#        (BUILD_DIR=build-x picks the build; CURL_RUNS=50 the peer's uploads)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench=${1:-}
bench=${bench:-$build_dir/bench/upload_bench}
processes=${2:-10}
attempts=${3:-20}
curl_runs=${CURL_RUNS:-50}
if [[ ! -x "$bench" ]]; then
  echo "upload_bench not found at $bench; build the upload_bench target first" >&2
  exit 1
fi
need curl curl
need openssl openssl

work=$(bench_tempdir)
make_test_ca "$work"
start_sink "$work"
# Every upload goes through a relay of ours that counts the bytes on the wire.
python3 "$(dirname "$0")/byte_relay.py" --target "$sink_port" --log "$work/wire.log" \
  >"$work/relay.port" &
bench_pids+=($!)
wait_for "[[ -s '$work/relay.port' ]]" || { echo "the relay did not start" >&2; exit 1; }
port=$(head -n 1 "$work/relay.port")
url="https://127.0.0.1:$port/status/200"

# Bytes per connection since the last call, once `expected` connections ended.
wire_summary() {
  local expected=$1
  wait_for "[[ \$(wc -l <'$work/wire.log' 2>/dev/null || echo 0) -ge $expected ]]" || true
  awk '{ up += $2; down += $4; n++ }
    END { if (n) printf "bytes on the wire per attempt: %.0f up, %.0f down, %.0f in all (n=%d)\n",
      up / n, down / n, (up + down) / n, n }' "$work/wire.log" 2>/dev/null
  rm -f "$work/wire.log"
}

run() {
  local roots=$1
  shift
  for _ in $(seq "$processes"); do
    env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
      SSL_CERT_FILE="$roots" "$bench" "$url" "$attempts" "$@"
  done >"$work/results"
}

summary() {
awk '
  function stats(name, arr, n,   i, j, t, sum) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
    for (i = 1; i <= n; i++) sum += arr[i]
    med = (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
    printf "%-28s %8.2f %8.2f %8.2f %8.2f  (n=%d)\n", name, med, sum / n, arr[1], arr[n], n
  }
  $1 == "attempt" && $2 == 1 { fc[++nf] = $4; fw[nf] = $10 }
  $1 == "attempt" && $2 > 1  { lc[++nl] = $4; lw[nl] = $10 }
  $1 == "max_rss_kib" { rss[++nr] = $2 }
  $1 == "load" { dc[++nd] = $3; dw[nd] = $5 }
  END {
    if (nd) { stats("opening libcurl, cpu", dc, nd); stats("opening libcurl, wall", dw, nd) }
    stats("first attempt, cpu", fc, nf)
    stats("first attempt, wall", fw, nf)
    stats("later attempts, cpu", lc, nl)
    stats("later attempts, wall", lw, nl)
    stats("peak RSS (KiB)", rss, nr)
  }' "$work/results"
}

# Median of one field over the attempt lines: first (n == 1) or later ones.
median_of() {
  local which=$1
  awk -v which="$which" '$1 == "attempt" && ((which == "first") == ($2 == 1)) { print $4 }' \
    "$work/results" | sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'
}

# The trusted roots are read on every attempt: once with only the test CA,
# once with the system bundle and the test CA, as a real upload would.
total=$((processes * attempts))
echo "upload cost over $processes processes x $attempts attempts (ms; median / mean / min / max)"
echo "-- roots: the test CA alone"
run "$work/ca.crt"
summary
wire_summary "$total" | tee "$work/ours.wire"
ours_first=$(median_of first)
ours_later=$(median_of later)
system_bundle=/etc/ssl/certs/ca-certificates.crt
if [[ -r "$system_bundle" ]]; then
  cat "$system_bundle" "$work/ca.crt" >"$work/bundle.crt"
  echo "-- roots: the system bundle ($(grep -c 'BEGIN CERTIFICATE' "$system_bundle") certificates) and the test CA"
  run "$work/bundle.crt"
  summary
  wire_summary "$total"
  ours_bundle=$(median_of later)
fi
echo "-- opening libcurl measured apart (test CA alone)"
run "$work/ca.crt" --preload
summary
wire_summary "$total"

# The peer: the curl command posting the same body with the same headers,
# one process per upload (its whole CPU time: start-up, libcurl, TLS, POST).
body='{"device_id":"0123456789abcdef0123456789abcdef","total_bytes":8589934592,"available_bytes":4294967296,"reported_at":"2026-01-02T03:04:05Z"}'
echo "-- peer: curl command, $curl_runs uploads, test CA alone (cpu ms per process)"
# CPU time from wait4's rusage of each child: microseconds, unlike time(1).
python3 - "$curl_runs" "$work/ca.crt" "$body" "$url" <<'EOF' | sort -n >"$work/curl.cpu"
import os, sys
runs, ca, body, url = sys.argv[1:]
argv = ["curl", "--noproxy", "*", "-s", "-o", "/dev/null", "--cacert", ca,
        "-H", "Content-Type: application/json", "-H", "Accept: application/json",
        "-A", "RAMTormel-Linux/1.0 (+Pellu Software; opt-in)", "--data-binary", body, url]
for _ in range(int(runs)):
    pid = os.fork()
    if pid == 0:
        os.execvp("curl", argv)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("curl failed")
    print("%.3f" % ((usage.ru_utime + usage.ru_stime) * 1000))
EOF
curl_cpu=$(awk '{ v[NR] = $1; s += $1 } END { printf "%s", v[int((NR + 1) / 2)]; printf " (mean %.2f, n=%d)", s / NR, NR }' "$work/curl.cpu")
echo "curl command, cpu median: $curl_cpu"
wire_summary "$curl_runs" | tee "$work/curl.wire"

curl_median=${curl_cpu%% *}
ours_bytes=$(awk '{ print $(NF - 3) }' "$work/ours.wire" 2>/dev/null || true)
curl_bytes=$(awk '{ print $(NF - 3) }' "$work/curl.wire" 2>/dev/null || true)
record upload.ours.first.cpu "$ours_first"
record upload.ours.later.cpu "$ours_later"
record upload.ours.bundle.cpu "${ours_bundle:-}"
record upload.curl.cpu "$curl_median"
record upload.ours.bytes "${ours_bytes:-}"
record upload.curl.bytes "${curl_bytes:-}"
echo
echo "== summary (test CA alone)"
echo "ours, first attempt of a process (opens libcurl): $ours_first ms cpu"
echo "ours, later attempts:                             $ours_later ms cpu"
echo "curl command, whole process:                      $curl_median ms cpu"
echo "ratio ours first attempt / curl command: $(ratio "$ours_first" "$curl_median")"
echo "bytes on the wire per attempt: ours ${ours_bytes:-?}, curl command ${curl_bytes:-?}," \
  "ratio $(ratio "${ours_bytes:-0}" "${curl_bytes:-0}")"
