#!/usr/bin/env bash
# Installs what the build (and, with --test, the test suite) needs from
# Debian's packages, skipping the install when everything is present.
# --arch aarch64 adds the cross build for 64-bit ARM: Debian's cross
# compiler and the arm64 libraries through multiarch (and, with --test,
# qemu-user to run its tests); the arm64 architecture is added to dpkg only
# then.
set -euo pipefail

usage() {
  echo "usage: bash scripts/setup.sh [--test] [--arch aarch64]" >&2
  exit 2
}
test_suite=no
cross_arch=
while (($#)); do
  case "$1" in
    --test) test_suite=yes ;;
    --arch)
      [[ "${2:-}" == aarch64 ]] || usage
      cross_arch=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done

build_packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libpq-dev)
test_packages=(libgtest-dev libgmock-dev openssl python3 chromium systemd
  dbus-user-session hyperfine wrk clang libclang-rt-14-dev clang-format clang-tidy)
# desktop-file-validate checks the release archive's menu entry.
test_packages+=(desktop-file-utils)
# The benchmarks in bench/ take peak RSS with /usr/bin/time and post with
# the curl command.
test_packages+=(time curl)
# The test command compiles through ccache; strace watches the order of a
# settings write's flushes in a test.
test_packages+=(ccache strace)
# The collector's store tests run a real PostgreSQL server.
test_packages+=(postgresql)
# The manual pages' test renders them with man, which warns through groff.
test_packages+=(man-db groff-base)

# The cross build: the compiler, and the libraries for arm64 beside the
# machine's own (multiarch).
cross_build_packages=(g++-aarch64-linux-gnu libboost1.81-dev:arm64 libboost-url1.81-dev:arm64
  libfmt-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64)
# file and readelf check what the cross compiler made.
cross_test_packages=(libgtest-dev:arm64 libgmock-dev:arm64 qemu-user-static file binutils)
# The loader and libc that programs run under qemu-user find, from the
# same build (multiarch), not the cross toolchain's copy.
cross_test_packages+=(libc6:arm64 libstdc++6:arm64)

wanted=("${build_packages[@]}")
if [[ -n "$cross_arch" ]]; then
  wanted+=("${cross_build_packages[@]}")
  if [[ $test_suite == yes ]]; then
    wanted+=("${cross_test_packages[@]}")
  fi
fi
if [[ $test_suite == yes ]]; then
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
  if [[ -n "$cross_arch" ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
