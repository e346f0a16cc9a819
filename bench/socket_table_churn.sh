#!/usr/bin/env bash
# Runs the socket-table test RUNS times (default 300) while a loop beside it
# opens and closes 300 loopback listeners over and over, so that the
# kernel's table changes under every read. Prints "N passed, N failed".
# Usage: bench/socket_table_churn.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-300}
test_binary=$build/linux-agent/sockettable/sockettable_test
[[ -x $test_binary ]] || { echo "build $test_binary first" >&2; exit 2; }

python3 - <<'PY' &
import socket, time
deadline = time.monotonic() + 600
while time.monotonic() < deadline:
    held = []
    for _ in range(300):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        held.append(s)
    for s in held:
        s.close()
PY
churn=$!
trap 'kill "$churn" 2>/dev/null; wait "$churn" 2>/dev/null || true' EXIT

passed=0
failed=0
for ((i = 0; i < runs; i++)); do
  if "$test_binary" --gtest_filter='listenersOf.*' >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
