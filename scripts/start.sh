#!/usr/bin/env bash
# Sets up the build dependencies, builds, and starts the agent in the
# background; prints the settings page's address (with its token).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A build directory of its own: the test build has the tests on, and sharing
# one would reconfigure and rebuild it at every switch.
BUILD_DIR=build-agent bash scripts/build.sh -DTORMEL_TESTS=OFF
exe=$PWD/build-agent/linux-agent/ram-tormel
: "${HOME:?HOME must be set}"
session=${XDG_STATE_HOME:-$HOME/.local/state}/ram-tormel/session.json
log=$PWD/build-agent/agent.log

page_url() { sed -n 's/^ *"url": "\(.*\)",\{0,1\}$/\1/p' "$session" 2>/dev/null; }

# The built program is not on PATH; say how to reach it.
print_commands() {
  echo "Commands: $exe help (or status, open, send, contribute on|off, history, uninstall)"
}

old_url=$(page_url || true)
setsid "$exe" run </dev/null >>"$log" 2>&1 &
pid=$!
for _ in $(seq 50); do
  sleep 0.1
  if ! kill -0 "$pid" 2>/dev/null; then
    # Another agent of this user holds the lock: point at that one.
    if grep -q "already running" <(tail -n 1 "$log") && [[ -n "$old_url" ]]; then
      echo "RAM Tormel is already running."
      echo "Settings: $old_url"
      print_commands
      exit 0
    fi
    echo "The agent did not start:" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  url=$(page_url || true)
  if [[ -n "$url" && "$url" != "$old_url" ]]; then
    echo "RAM Tormel agent running (pid $pid, log $log)."
    echo "Settings: $url"
    print_commands
    exit 0
  fi
done
echo "The agent started (pid $pid) but wrote no session file; see $log" >&2
exit 1
