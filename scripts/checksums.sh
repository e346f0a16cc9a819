#!/usr/bin/env bash
# Writes DIR/SHA256SUMS: one `sha256sum` line for every release artifact in
# DIR, by bare file name in byte order, so that `sha256sum -c SHA256SUMS`
# checks them from inside DIR and the same artifacts give the same bytes.
# The artifacts are the archives (*.tar.gz) and the Debian packages (*.deb).
# usage: bash scripts/checksums.sh DIR
set -euo pipefail
(($# == 1)) && [[ -d "$1" ]] || {
  echo "usage: bash scripts/checksums.sh DIR" >&2
  exit 2
}
cd "$1"
shopt -s nullglob
export LC_ALL=C
artifacts=(*.tar.gz *.deb)
((${#artifacts[@]})) || {
  echo "checksums.sh: no release artifact in $1" >&2
  exit 1
}
mapfile -t artifacts < <(printf '%s\n' "${artifacts[@]}" | sort)
sha256sum -- "${artifacts[@]}" >SHA256SUMS.new
mv SHA256SUMS.new SHA256SUMS
