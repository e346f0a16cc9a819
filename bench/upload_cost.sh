#!/usr/bin/env bash
# CPU time (user + sys) of one report upload against the local HTTPS sink:
# the first attempt of a process, which opens and initialises libcurl, and
# the later ones. Each process makes a fresh TLS connection per attempt, as
# the agent does. Nothing leaves 127.0.0.1.
# Usage: bench/upload_cost.sh [path/to/upload_bench] [processes] [attempts per process]
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-${BUILD_DIR:-build}/bench/upload_bench}
processes=${2:-10}
attempts=${3:-20}
if [[ ! -x "$bench" ]]; then
  echo "upload_bench not found at $bench; build the upload_bench target first" >&2
  exit 1
fi

work=$(mktemp -d)
sink_pid=""
cleanup() {
  if [[ -n "$sink_pid" ]]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 -subj "/CN=bench CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -set_serial 2 -days 2 -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null

python3 tests/tools/report_sink.py --cert "$work/server.crt" --key "$work/server.key" \
  >"$work/port" &
sink_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/port" ]] && break
  sleep 0.05
done
port=$(head -n 1 "$work/port")
[[ -n "$port" ]] || { echo "the sink did not start" >&2; exit 1; }
url="https://127.0.0.1:$port/status/200"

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

# The trusted roots are read on every attempt: once with only the test CA,
# once with the system bundle and the test CA, as a real upload would.
echo "upload cost over $processes processes x $attempts attempts (ms; median / mean / min / max)"
echo "-- roots: the test CA alone"
run "$work/ca.crt"
summary
system_bundle=/etc/ssl/certs/ca-certificates.crt
if [[ -r "$system_bundle" ]]; then
  cat "$system_bundle" "$work/ca.crt" >"$work/bundle.crt"
  echo "-- roots: the system bundle ($(grep -c 'BEGIN CERTIFICATE' "$system_bundle") certificates) and the test CA"
  run "$work/bundle.crt"
  summary
fi
echo "-- opening libcurl measured apart (test CA alone)"
run "$work/ca.crt" --preload
summary
