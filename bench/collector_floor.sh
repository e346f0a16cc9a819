#!/usr/bin/env bash
# The collector against the floor of a server that stores nothing: Debian's
# nginx answering 204 on POST /api/ram/report, with the same test
# certificate (TLS 1.2 and 1.3, session tickets), beside the collector into
# SQLite and into PostgreSQL (a throw-away server of the tests' fixture,
# fsync on), all three running side by side for the whole run. bench/
# report_load sends agents' reports at 64 and 1,024 concurrent clients, with
# a new TLS connection per report (resumed, as the agent makes) and over
# kept-alive connections; each cell is DURATION seconds (10), ROUNDS rounds
# (2), the order of the three servers turning by one each round.
# Per run: reports/s, p50 and p99 latency, the resumed share, whether every
# answer was 204, and whether the database holds every 204 when the run
# ends. Goals: the collector's rate >= 0.6 x nginx's into SQLite and
# >= 0.5 x into PostgreSQL, in every cell.
#
#   bench/collector_floor.sh
#   DURATION=5 ROUNDS=3 CONCURRENCY="64" MODES="new" bench/collector_floor.sh
#   SCHEME=plain bench/collector_floor.sh      # plain HTTP for all three
#   TLS_VERSION=1.2 bench/collector_floor.sh   # the load offers TLS 1.2 only
set -euo pipefail
source "$(dirname "$0")/collector_lib.sh"

duration=${DURATION:-10}
rounds=${ROUNDS:-2}
scheme=${SCHEME:-tls}
concurrencies=${CONCURRENCY:-64 1024}
modes=${MODES:-new keep}
need_collector
need psql postgresql-client
need sqlite3 sqlite3
raise_open_files

work=$(bench_tempdir)
chmod 0755 "$work"
make_test_ca "$work"
load_ca=$work/ca.crt
extra=()
[[ -n ${TLS_VERSION:-} ]] && extra=(--tls-version "$TLS_VERSION")

start_nginx "$work" "$scheme"
declare -A port_of
port_of[nginx]=$nginx_port
start_collector "$work" "$work/reports.db" "$scheme"
port_of[sqlite]=$collector_port
sqlite_db=$work/reports.db
start_postgres "$work"
start_collector "$work" "$pg_url" "$scheme"
port_of[postgresql]=$collector_port

table="$results_dir/collector_floor.txt"
: >"$table"
echo "nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "scheme $scheme, ${duration} s per run, $rounds rounds"
acknowledged_sqlite=0
acknowledged_pg=0
targets=(nginx sqlite postgresql)
for round in $(seq "$rounds"); do
  for concurrency in $concurrencies; do
    for mode in $modes; do
      for turn in 0 1 2; do
        target=${targets[$(((turn + round - 1) % 3))]}
        line=$(run_load "${port_of[$target]}" "$scheme" "$mode" "$concurrency" \
          --duration "$duration" ${extra[@]+"${extra[@]}"})
        echo "round $round $target c=$concurrency $mode: $line"
        ok204=$(field "$line" status_204)
        ok204=${ok204:-0}
        case $target in
          sqlite) acknowledged_sqlite=$((acknowledged_sqlite + ok204)) ;;
          postgresql) acknowledged_pg=$((acknowledged_pg + ok204)) ;;
        esac
        echo "$round $target $concurrency $mode $(field "$line" rate) $(field "$line" p50_us)" \
          "$(field "$line" p99_us) $(field "$line" resumed_share) $(field "$line" ok)" >>"$table"
      done
    done
  done
done

echo
echo "every 204 in its database at the end:" \
  "SQLite $(check_held "$(sqlite_rows "$sqlite_db")" "$acknowledged_sqlite")" \
  "($acknowledged_sqlite answered 204)," \
  "PostgreSQL $(check_held "$(pg_rows)" "$acknowledged_pg") ($acknowledged_pg answered 204)"
echo
echo "per cell: reports/s min / mean / max over the rounds; p99 in us (mean); ratio of means"
for concurrency in $concurrencies; do
  for mode in $modes; do
    declare -A mean=()
    for target in "${targets[@]}"; do
      rates=$(awk -v t="$target" -v c="$concurrency" -v m="$mode" \
        '$2 == t && $3 == c && $4 == m { print $5 }' "$table")
      p99=$(awk -v t="$target" -v c="$concurrency" -v m="$mode" \
        '$2 == t && $3 == c && $4 == m { s += $7; n++ } END { if (n) printf "%.0f", s / n }' "$table")
      resumed=$(awk -v t="$target" -v c="$concurrency" -v m="$mode" \
        '$2 == t && $3 == c && $4 == m { s += $8; n++ } END { if (n) printf "%.2f", s / n }' "$table")
      all_ok=$(awk -v t="$target" -v c="$concurrency" -v m="$mode" \
        '$2 == t && $3 == c && $4 == m && $9 != 1 { bad = 1 } END { print bad ? "NOT all 204" : "all 204" }' "$table")
      mean[$target]=$(spread <<<"$rates" | awk -F' / ' '{ print $2 }')
      printf '  c=%-5s %-4s %-10s %s reports/s, p99 %s us, resumed %s, %s\n' "$concurrency" "$mode" \
        "$target" "$(spread <<<"$rates")" "$p99" "$resumed" "$all_ok"
    done
    sqlite_ratio=$(ratio "${mean[sqlite]}" "${mean[nginx]}")
    pg_ratio=$(ratio "${mean[postgresql]}" "${mean[nginx]}")
    # Each round's own ratio, for the spread.
    round_ratios() {
      local who=$1
      for round in $(seq "$rounds"); do
        local ours theirs
        ours=$(awk -v r="$round" -v t="$who" -v c="$concurrency" -v m="$mode" \
          '$1 == r && $2 == t && $3 == c && $4 == m { print $5 }' "$table")
        theirs=$(awk -v r="$round" -v c="$concurrency" -v m="$mode" \
          '$1 == r && $2 == "nginx" && $3 == c && $4 == m { print $5 }' "$table")
        ratio "$ours" "$theirs"
      done | paste -sd' '
    }
    goal "c=$concurrency $mode SQLite >= 0.6 x nginx" \
      "$sqlite_ratio (rounds: $(round_ratios sqlite))" \
      "$(awk -v r="$sqlite_ratio" 'BEGIN { print (r + 0 >= 0.6) ? 1 : 0 }')"
    goal "c=$concurrency $mode PostgreSQL >= 0.5 x nginx" \
      "$pg_ratio (rounds: $(round_ratios postgresql))" \
      "$(awk -v r="$pg_ratio" 'BEGIN { print (r + 0 >= 0.5) ? 1 : 0 }')"
    record "collector_floor_${scheme}_${concurrency}_${mode}_sqlite_ratio" "$sqlite_ratio"
    record "collector_floor_${scheme}_${concurrency}_${mode}_pg_ratio" "$pg_ratio"
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
