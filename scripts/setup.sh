#!/usr/bin/env bash
# Installs what the build (and, with --test, the test suite) needs from
# Debian's packages, skipping the install when everything is present.
set -euo pipefail

build_packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev)
test_packages=(libgtest-dev libgmock-dev openssl python3 chromium systemd
  dbus-user-session hyperfine wrk clang libclang-rt-14-dev clang-format)
# desktop-file-validate checks the release archive's menu entry.
test_packages+=(desktop-file-utils)
# The benchmarks in bench/ take peak RSS with /usr/bin/time and post with
# the curl command.
test_packages+=(time curl)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
  # Node.js may come from elsewhere than Debian (with npm inside it); Debian's
  # npm package conflicts with such an install, so only a missing one is added.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    wanted+=(nodejs npm)
  fi
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
