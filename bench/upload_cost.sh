#!/usr/bin/env bash
# One report upload against the local HTTPS sink: CPU time (user + sys) and
# bytes on the wire per attempt. Ours is upload_bench, which calls the
# agent's own upload code: the first attempt of a process (which opens and
# initialises libcurl) and the later ones, each on a fresh TCP connection as
# the agent makes it. A later attempt may resume the TLS session of an
# earlier one; the sink records which did. The roots come through
# SSL_CERT_FILE (SSL_CERT_DIR unset): the test CA alone, then the system
# bundle with the test CA appended in one file, as on a user's machine. One process making 100
# attempts shows the resident size after the first and after the last. The
# peer is the curl command posting the same body with the same headers, one
# process per upload. Every connection passes through bench/byte_relay.py,
# which counts its TCP payload bytes. Nothing leaves 127.0.0.1.
# Usage: bench/upload_cost.sh [path/to/upload_bench] [processes] [attempts per process]
#        (BUILD_DIR=build-x picks the build; CURL_RUNS=50 the peer's uploads;
#        RSS_ATTEMPTS=100 the attempts of the memory run)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench=${1:-}
bench=${bench:-$build_dir/bench/upload_bench}
processes=${2:-10}
attempts=${3:-20}
curl_runs=${CURL_RUNS:-50}
rss_attempts=${RSS_ATTEMPTS:-100}
if [[ ! -x "$bench" ]]; then
  echo "upload_bench not found at $bench; build the upload_bench target first" >&2
  exit 1
fi
need curl curl
need openssl openssl

work=$(bench_tempdir)
make_test_ca "$work"
start_sink "$work" "$work/sink.jsonl"
# Every upload goes through a relay of ours that counts the bytes on the wire.
python3 "$(dirname "$0")/byte_relay.py" --target "$sink_port" --log "$work/wire.log" \
  >"$work/relay.port" &
bench_pids+=($!)
wait_for "[[ -s '$work/relay.port' ]]" || { echo "the relay did not start" >&2; exit 1; }
port=$(head -n 1 "$work/relay.port")
url="https://127.0.0.1:$port/status/200"

# Bytes per connection since the last call, once `expected` connections
# ended. With `per_process` attempts to a process, each process's first
# connection (a full handshake) is told apart from its later ones.
wire_summary() {
  local expected=$1 per_process=${2:-0}
  wait_for "[[ \$(wc -l <'$work/wire.log' 2>/dev/null || echo 0) -ge $expected ]]" || true
  awk -v per="$per_process" '
    function median(arr, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
      return (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
    }
    { up += $2; down += $4; n++
      if (per > 1 && (n - 1) % per == 0) first[++nf] = $2 + $4; else later[++nl] = $2 + $4 }
    END {
      if (n) printf "bytes on the wire per attempt: %.0f up, %.0f down, %.0f in all (n=%d)\n",
        up / n, down / n, (up + down) / n, n
      if (per > 1 && nf && nl)
        printf "bytes on the wire, median: first attempt of a process %.0f (n=%d), later attempts %.0f (n=%d)\n",
          median(first, nf), nf, median(later, nl), nl
    }' "$work/wire.log" 2>/dev/null
  rm -f "$work/wire.log"
}

# How many of the sink's requests since the last call came on a resumed TLS
# session, against the number of later attempts (the first attempt of a
# process has nothing to resume).
resumed_summary() {
  local later=$1
  awk -v later="$later" '
    /"session_reused": true/ { r++ }
    END { printf "later attempts that resumed their TLS session: %d of %d (%.1f %%)\n",
      r, later, later ? 100 * r / later : 0 }' "$work/sink.jsonl" 2>/dev/null
  rm -f "$work/sink.jsonl"
}

# Runs `processes` processes of `attempts` attempts each (with -n N: one
# process of N attempts) with the given roots; the output goes to results.
run() {
  local count=$processes per=$attempts
  if [[ $1 == -n ]]; then
    count=1 per=$2
    shift 2
  fi
  local roots=$1
  shift
  for _ in $(seq "$count"); do
    env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
      -u SSL_CERT_DIR SSL_CERT_FILE="$roots" "$bench" "$url" "$per" "$@"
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

# The resident size after attempt n of the last run, in KiB.
rss_after() {
  awk -v n="$1" '$1 == "attempt" && $2 == n {
    for (i = 1; i < NF; i++) if ($i == "rss_kib") print $(i + 1) }' "$work/results"
}

total=$((processes * attempts))
later_total=$((processes * (attempts - 1)))
echo "upload cost over $processes processes x $attempts attempts (ms; median / mean / min / max)"
echo "-- roots: the test CA alone"
run "$work/ca.crt"
summary
wire_summary "$total" "$attempts" | tee "$work/ours.wire"
resumed_summary "$later_total"
ours_first=$(median_of first)
ours_later=$(median_of later)
system_bundle=/etc/ssl/certs/ca-certificates.crt
if [[ -r "$system_bundle" ]]; then
  cat "$system_bundle" "$work/ca.crt" >"$work/bundle.crt"
  echo "-- roots: the system bundle ($(grep -c 'BEGIN CERTIFICATE' "$system_bundle") certificates)" \
    "and the test CA in one file (SSL_CERT_FILE)"
  run "$work/bundle.crt"
  summary
  wire_summary "$total" "$attempts" | tee "$work/bundle.wire"
  resumed_summary "$later_total" | tee "$work/bundle.resumed"
  bundle_first=$(median_of first)
  bundle_later=$(median_of later)
  bundle_resumed=$(awk '{ gsub(/[(]/, "", $(NF - 1)); print $(NF - 1) }' "$work/bundle.resumed")
  bundle_later_bytes=$(awk '/median/ { print $(NF - 1) }' "$work/bundle.wire")

  echo "-- memory: one process, $rss_attempts attempts, the system bundle and the test CA"
  run -n "$rss_attempts" "$work/bundle.crt"
  wire_summary "$rss_attempts" >/dev/null
  resumed_summary "$((rss_attempts - 1))"
  rss_first=$(rss_after 1)
  rss_last=$(rss_after "$rss_attempts")
  echo "resident size after attempt 1: ${rss_first:-?} KiB, after attempt $rss_attempts: ${rss_last:-?} KiB"
fi
echo "-- opening libcurl measured apart (test CA alone)"
run "$work/ca.crt" --preload
summary
wire_summary "$total"
resumed_summary "$later_total" >/dev/null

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
resumed_summary 0 >/dev/null

curl_median=${curl_cpu%% *}
ours_bytes=$(awk 'NR == 1 { print $(NF - 3) }' "$work/ours.wire" 2>/dev/null || true)
curl_bytes=$(awk 'NR == 1 { print $(NF - 3) }' "$work/curl.wire" 2>/dev/null || true)
record upload.ours.first.cpu "$ours_first"
record upload.ours.later.cpu "$ours_later"
record upload.ours.bundle.first.cpu "${bundle_first:-}"
record upload.ours.bundle.cpu "${bundle_later:-}"
record upload.ours.bundle.resumed "${bundle_resumed:-}"
record upload.ours.resumed.bytes "${bundle_later_bytes:-}"
record upload.rss.first "${rss_first:-}"
record upload.rss.last "${rss_last:-}"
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
if [[ -n ${bundle_later:-} ]]; then
  rss_growth=$((${rss_last:-0} - ${rss_first:-0}))
  echo
  echo "== summary (the system bundle and the test CA through SSL_CERT_FILE)"
  echo "ours, first attempt of a process (opens libcurl): $bundle_first ms cpu"
  echo "ours, later attempts:                             $bundle_later ms cpu"
  echo "later attempts that resumed their TLS session:    $bundle_resumed %"
  echo "bytes on the wire: ours, a later attempt ${bundle_later_bytes:-?};" \
    "curl command, full handshake ${curl_bytes:-?};" \
    "ratio $(ratio "${bundle_later_bytes:-0}" "${curl_bytes:-0}")"
  echo "resident size: after attempt 1 ${rss_first:-?} KiB, after attempt $rss_attempts" \
    "${rss_last:-?} KiB, growth $rss_growth KiB"
  goal "later attempt cpu <= 3 ms (system bundle)" "$bundle_later ms" \
    "$(awk -v v="$bundle_later" 'BEGIN { print (v <= 3) ? 1 : 0 }')"
  goal "later attempts resumed >= 90 %" "$bundle_resumed %" \
    "$(awk -v v="$bundle_resumed" 'BEGIN { print (v >= 90) ? 1 : 0 }')"
  goal "RSS after $rss_attempts attempts within 1 MB of RSS after 1" "$rss_growth KiB" \
    "$(awk -v a="${rss_first:-0}" -v g="$rss_growth" 'BEGIN { print (a > 0 && g <= 1024) ? 1 : 0 }')"
fi
