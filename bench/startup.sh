#!/usr/bin/env bash
# Start-up cost of the command-line tool: `ram-tormel version` and `status`
# against `free -b` (the yardstick) and a trivial static program, with
# hyperfine. Also prints the dynamic link and the peak RSS of `status`.
# Usage: bench/startup.sh [path/to/ram-tormel]
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/linux-agent/ram-tormel}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p bench/results

echo "== ldd $exe"
ldd "$exe"

HOME=$home "$exe" status >/dev/null  # create settings.json outside the timing
echo "== peak RSS of status (KiB)"
HOME=$home /usr/bin/time -f '%M' "$exe" status 2>&1 >/dev/null | tail -n 1

HOME=$home hyperfine -N --warmup 20 --runs 300 --export-markdown bench/results/startup.md \
  "free -b" \
  "$exe version" \
  "$exe status"
