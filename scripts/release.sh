#!/usr/bin/env bash
# Builds the release archive build-release/ram-tormel-<version>-linux-x86_64.tar.gz
# (tests off, the shipped flags) and checks that it is reproducible: a second
# build of the same tree in another directory must give the same bytes.
# --arch aarch64 builds build-release-aarch64/ram-tormel-<version>-linux-aarch64.tar.gz
# for 64-bit ARM instead, with Debian's cross toolchain.
# --no-verify skips that second build; JOBS limits the build's parallel jobs.
# The archive is then copied into dist/, beside those of the other machine,
# and dist/SHA256SUMS is written again over every artifact there.
# The archive's path in the build directory is the last line.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/release.sh [--no-verify] [--arch aarch64]" >&2
  exit 2
}
verify=yes
arch=
while (($#)); do
  case "$1" in
    --no-verify) verify=no ;;
    --arch)
      [[ "${2:-}" == aarch64 ]] || usage
      arch=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done

release_dir=build-release
cross=()
setup=()
if [[ -n "$arch" ]]; then
  release_dir=build-release-$arch
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$arch-linux-gnu.cmake")
  setup=(--arch "$arch")
fi

bash scripts/setup.sh "${setup[@]}"

# One time for every file of the archive, from the commit unless set.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

build_archive() { # build directory
  cmake -S . -B "$1" -G Ninja -DTORMEL_TESTS=OFF -DTORMEL_RELEASE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cross[@]}" >/dev/null
  # The name carries the version, which only CMake knows.
  archive_name=$(cat "$1/archive_name.txt")
  cmake --build "$1" --target release_archive -j "${JOBS:-$(nproc)}" >/dev/null
  [[ -f "$1/$archive_name" ]] || {
    echo "release.sh: $1/$archive_name was not written" >&2
    exit 1
  }
}

build_archive "$release_dir"

if [[ $verify == yes ]]; then
  second=$(mktemp -d "${TMPDIR:-/tmp}/ram-tormel-release.XXXXXX")
  trap 'rm -rf "$second"' EXIT
  build_archive "$second/build"
  if ! cmp "$release_dir/$archive_name" "$second/build/$archive_name"; then
    echo "release.sh: two builds of the same tree differ; the archive is not reproducible" >&2
    exit 1
  fi
  # The checksum file is an artifact too: the same archive must give it byte for byte.
  for build in "$release_dir" "$second/build"; do
    mkdir -p "$build/sums"
    cp "$build/$archive_name" "$build/sums/"
    bash scripts/checksums.sh "$build/sums"
  done
  if ! cmp "$release_dir/sums/SHA256SUMS" "$second/build/sums/SHA256SUMS"; then
    echo "release.sh: two builds of the same tree give different SHA256SUMS" >&2
    exit 1
  fi
  rm -rf "$release_dir/sums"
  echo "Reproducible: a second build in another directory gave the same bytes."
  sha256sum "$release_dir/$archive_name" | cut -d' ' -f1
fi

# Every artifact of a release, whichever machine it was built for, in one
# folder with one checksum file (the Debian packages join them there).
mkdir -p dist
cp "$release_dir/$archive_name" dist/
bash scripts/checksums.sh dist
(cd dist && sha256sum --check --quiet --strict SHA256SUMS) || {
  echo "release.sh: dist/SHA256SUMS does not match dist/" >&2
  exit 1
}

echo "$PWD/$release_dir/$archive_name"
