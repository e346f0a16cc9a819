#!/usr/bin/env bash
# Runs every benchmark in turn and keeps each one's output in bench/results/.
# About 5 minutes: start-up ~15 s, API 4 x 10 s, idle 20 s + 60 s, upload
# ~30 s, peer floods ~15 s, history bounds ~25 s. Figures are only comparable on a quiet machine.
#
#   bench/run_all.sh                 # uses build/ (BUILD_DIR=build-x to change)
set -uo pipefail
cd "$(dirname "$0")" || exit 1
mkdir -p results
rm -f results/figures.txt
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), cores (nproc): $(nproc)," \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee results/machine.txt
status=0
for bench in startup api_bench idle upload_cost peer_flood history_bounds; do
  echo
  echo "=================== $bench"
  ./"$bench".sh 2>&1 | tee "results/$bench.log"
  ((PIPESTATUS[0] == 0)) || { echo "$bench failed" >&2; status=1; }
done
echo
echo "=================== goals"
grep -h '^goal:' results/{startup,api_bench,idle,upload_cost,peer_flood,history_bounds}.log
grep -h '^ratio\|^bytes on the wire per attempt: ours' results/*.log

# The table for bench/README.md.
awk -v date="$(date -u '+%Y-%m-%d %H:%M UTC')" -v cores="$(nproc)" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
  { v[$1] = $2 }
  function r(a, b) { return (a != "" && b + 0 != 0) ? sprintf("%.2f", a / b) : "n/a" }
  function row(what, ours, peer, ratio, goal) { printf "| %s | %s | %s | %s | %s |\n", what, ours, peer, ratio, goal }
  END {
    printf "Measured %s, nproc %s, load average at the end %s.\n\n", date, cores, load
    print "| measure | ours | peer | ratio | goal |"
    print "|---|---|---|---|---|"
    row("`status` mean wall time vs `free -b`", v["startup.status.ms"] " ms", v["startup.free.ms"] " ms",
        r(v["startup.status.ms"], v["startup.free.ms"]), "<= 0.5")
    row("`status` vs `cat /proc/meminfo` (floor)", v["startup.status.ms"] " ms", v["startup.cat.ms"] " ms",
        r(v["startup.status.ms"], v["startup.cat.ms"]), "<= 1.0")
    row("... instructions executed (callgrind)", v["startup.status.ir"], v["startup.cat.ir"],
        r(v["startup.status.ir"], v["startup.cat.ir"]), "")
    row("peak RSS, `status` vs `free -b`", v["startup.status.rss"] " KiB", v["startup.free.rss"] " KiB",
        r(v["startup.status.rss"], v["startup.free.rss"]), "")
    split("1 16", cs, " ")
    for (i = 1; i <= 2; i++) { c = cs[i]
      row("GET /api/state vs node exporter, " c " conn: req/s", v["api.ours." c ".rps"], v["api.theirs." c ".rps"],
          r(v["api.ours." c ".rps"], v["api.theirs." c ".rps"]), c == 16 ? ">= 30" : "")
      row("... " c " conn: p50 / p99", v["api.ours." c ".p50"] " / " v["api.ours." c ".p99"] " us",
          v["api.theirs." c ".p50"] " / " v["api.theirs." c ".p99"] " us", "", c == 1 ? "p99 <= 500 us" : "")
      row("... " c " conn: server CPU per request", v["api.ours." c ".cpu"] " us", v["api.theirs." c ".cpu"] " us",
          r(v["api.ours." c ".cpu"], v["api.theirs." c ".cpu"]), "")
    }
    row("idle " v["idle.window"] " s, reporting off: voluntary switches / CPU", v["idle.off.switches"] " / " v["idle.off.cpu"] " ms",
        v["idle.ne.switches"] " / " v["idle.ne.cpu"] " ms", "", "0 switches")
    row("idle " v["idle.window"] " s, reporting on: voluntary switches / CPU", v["idle.on.switches"] " / " v["idle.on.cpu"] " ms",
        v["idle.ne.switches"] " / " v["idle.ne.cpu"] " ms", "", "0 switches")
    row("idle RSS, reporting off", v["idle.off.rss"] " KiB", v["idle.ne.rss"] " KiB", r(v["idle.off.rss"], v["idle.ne.rss"]), "<= 0.5")
    row("idle RSS, reporting on", v["idle.on.rss"] " KiB", v["idle.ne.rss"] " KiB", r(v["idle.on.rss"], v["idle.ne.rss"]), "< 1")
    row("upload CPU, first attempt of a process vs `curl` command", v["upload.ours.first.cpu"] " ms",
        v["upload.curl.cpu"] " ms", r(v["upload.ours.first.cpu"], v["upload.curl.cpu"]), "")
    row("upload CPU, later attempts (test CA / system bundle)", v["upload.ours.later.cpu"] " / " v["upload.ours.bundle.cpu"] " ms", "", "", "system bundle <= 3 ms")
    row("upload CPU, first attempt with the system bundle", v["upload.ours.bundle.first.cpu"] " ms", "", "", "")
    row("upload, later attempts that resumed their TLS session", v["upload.ours.bundle.resumed"] " %", "", "", ">= 90 %")
    row("upload bytes on the wire per attempt", v["upload.ours.bytes"] " B", v["upload.curl.bytes"] " B",
        r(v["upload.ours.bytes"], v["upload.curl.bytes"]), "")
    row("upload bytes, a resumed attempt vs `curl` full handshake", v["upload.ours.resumed.bytes"] " B",
        v["upload.curl.bytes"] " B", r(v["upload.ours.resumed.bytes"], v["upload.curl.bytes"]), "")
    row("upload RSS after the first / the last of 100 attempts", v["upload.rss.first"] " / " v["upload.rss.last"] " KiB",
        "", "", "within 1 MB")
  }' results/figures.txt | tee results/table.md
exit "$status"
