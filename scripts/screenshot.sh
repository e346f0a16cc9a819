#!/usr/bin/env bash
# Remakes docs/settings-page.png, the README's picture of the settings page:
# builds the agent (in build-agent/, as the start command does), then starts
# it in a throw-away home with reporting off and captures the page in
# headless Chromium through the browser tests' Playwright set-up. Nothing
# leaves this machine: the agent serves on 127.0.0.1 and reports nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
BUILD_DIR=build-agent bash scripts/build.sh -DTORMEL_TESTS=OFF
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
mkdir -p docs
RAM_TORMEL_EXE=$PWD/build-agent/linux-agent/ram-tormel \
  node tests/browser/screenshot.mjs "$PWD/docs/settings-page.png"
