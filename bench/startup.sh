#!/usr/bin/env bash
# Start-up cost of the command-line tool: `ram-tormel status` (and `version`)
# against `free -b` and against `cat /proc/meminfo`, the floor for any
# program that reads the same file. hyperfine with warm-up, then the peak RSS
# of each command (/usr/bin/time -f %M, median of several runs).
# Goal: mean wall time of status at most 0.5 x that of free -b, and at most
# that of cat /proc/meminfo. With valgrind present, the instructions each
# command executes (callgrind's Ir) follow: a count that a busy machine
# does not disturb.
#
#   bench/startup.sh                      # uses build/
#   BUILD_DIR=build-x RUNS=500 bench/startup.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

runs=${RUNS:-300}
rss_runs=${RSS_RUNS:-21}
need hyperfine hyperfine
need_exe
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found; apt-get install time" >&2; exit 1; }

home=$(bench_tempdir)
export HOME=$home
"$exe" status >/dev/null  # creates settings.json outside the timing

echo "== dynamic link of $exe"
ldd "$exe"

json="$results_dir/startup.json"
hyperfine -N --warmup 30 --runs "$runs" --export-json "$json" \
  --export-markdown "$results_dir/startup.md" \
  "free -b" \
  "cat /proc/meminfo" \
  "$exe status" \
  "$exe version"

# Median peak RSS in KiB over rss_runs runs of one command.
peak_rss() {
  local _
  for _ in $(seq "$rss_runs"); do
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
rss_free=$(peak_rss free -b)
rss_cat=$(peak_rss cat /proc/meminfo)
rss_status=$(peak_rss "$exe" status)
rss_version=$(peak_rss "$exe" version)

read -r mean_free mean_cat mean_status mean_version < <(python3 - "$json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.4f" % (r["mean"] * 1e3) for r in results))
EOF
)

echo
echo "== summary (mean wall ms over $runs runs; peak RSS KiB, median of $rss_runs runs)"
printf '%-22s %10s %10s\n' command mean_ms rss_kib
printf '%-22s %10s %10s\n' "free -b" "$mean_free" "$rss_free"
printf '%-22s %10s %10s\n' "cat /proc/meminfo" "$mean_cat" "$rss_cat"
printf '%-22s %10s %10s\n' "ram-tormel status" "$mean_status" "$rss_status"
printf '%-22s %10s %10s\n' "ram-tormel version" "$mean_version" "$rss_version"
r_free=$(ratio "$mean_status" "$mean_free")
r_cat=$(ratio "$mean_status" "$mean_cat")
echo "ratio status / free -b:            $r_free (time), $(ratio "$rss_status" "$rss_free") (RSS)"
echo "ratio status / cat /proc/meminfo:  $r_cat (time), $(ratio "$rss_status" "$rss_cat") (RSS)"
record startup.free.ms "$mean_free"
record startup.cat.ms "$mean_cat"
record startup.status.ms "$mean_status"
record startup.free.rss "$rss_free"
record startup.cat.rss "$rss_cat"
record startup.status.rss "$rss_status"
goal "status mean <= 0.5 x free -b" "$r_free x" \
  "$(awk -v r="$r_free" 'BEGIN { print (r != "n/a" && r <= 0.5) ? 1 : 0 }')"
goal "status mean <= 1.0 x cat /proc/meminfo" "$r_cat x" \
  "$(awk -v r="$r_cat" 'BEGIN { print (r != "n/a" && r <= 1.0) ? 1 : 0 }')"

# Instructions executed from the first to the last, the loader included.
instructions() {
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$out"
  rm -f "$out"
}
if command -v valgrind >/dev/null; then
  ir_free=$(instructions free -b)
  ir_cat=$(instructions cat /proc/meminfo)
  ir_status=$(instructions "$exe" status)
  echo
  echo "== instructions executed (callgrind Ir)"
  printf '%-22s %10s\n' "free -b" "$ir_free" "cat /proc/meminfo" "$ir_cat" "ram-tormel status" "$ir_status"
  echo "ratio status / cat /proc/meminfo:  $(ratio "$ir_status" "$ir_cat") (instructions)"
  echo "ratio status / free -b:            $(ratio "$ir_status" "$ir_free") (instructions)"
  record startup.status.ir "$ir_status"
  record startup.cat.ir "$ir_cat"
fi
