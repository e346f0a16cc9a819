#!/usr/bin/env bash
# Checks the files that the release archive ships beside the program: the
# menu entry and the unit pass their validators, the icon is well-formed
# XML with a title, and packing the archive twice gives the same bytes with
# the fixed layout (one top directory, eleven entries, modes, owner 0:0) and
# the same SHA256SUMS, which `sha256sum -c` accepts; the
# packed program is built for the archive's machine and links libc alone,
# and on a machine of another kind install.sh refuses it.
# usage: packaging_check.sh SOURCE_DIR BUILD_DIR EXECUTABLE, with
# RAM_TORMEL_VERSION set to the version the build was configured with,
# RAM_TORMEL_ARCH to the machine it builds for (uname -m's spelling), and
# RAM_TORMEL_EMULATOR, in a cross build, to the command that runs its programs,
# and RAM_TORMEL_SANITIZE to the sanitizers of a sanitized build.
set -euo pipefail
source_dir=$1 build_dir=$2 exe=$3
version=${RAM_TORMEL_VERSION:?RAM_TORMEL_VERSION must name the version}
arch=${RAM_TORMEL_ARCH:?RAM_TORMEL_ARCH must name the machine}
read -r -a emulator <<<"${RAM_TORMEL_EMULATOR:-}"
packaging=$source_dir/packaging
# install.sh and the README with the version filled in, as the archive has them.
configured=$build_dir/packaging
top=ram-tormel-$version-linux-$arch
work=$(mktemp -d "${TMPDIR:-/tmp}/ram-tormel-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for tool in desktop-file-validate systemd-analyze python3 tar file readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (bash scripts/setup.sh --test installs it)"
    exit 77
  fi
done

desktop-file-validate "$packaging/ram-tormel.desktop" || fail "desktop-file-validate"
grep -qx 'Name=RAM Tormel' "$packaging/ram-tormel.desktop" || fail "menu entry name"
grep -qx 'Exec=ram-tormel open' "$packaging/ram-tormel.desktop" || fail "menu entry command"

python3 - "$packaging/ram-tormel.svg" <<'PY' || fail "icon"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
ns = "{http://www.w3.org/2000/svg}"
assert root.tag == ns + "svg", root.tag
assert root.get("viewBox"), "no viewBox: not scalable"
title = root.find(ns + "title")
assert title is not None and title.text == "RAM Tormel", "no title"
PY

# Offline verification resolves %h from HOME, needs a runtime directory and
# checks that ExecStart names an executable file.
home=$work/home
mkdir -p "$home/.local/bin" "$work/runtime"
chmod 0700 "$work/runtime"
cp "$exe" "$home/.local/bin/ram-tormel"
verify=$(env -i HOME="$home" XDG_RUNTIME_DIR="$work/runtime" PATH=/usr/bin:/bin \
  systemd-analyze --user verify "$packaging/ram-tormel.service" 2>&1) ||
  fail "systemd-analyze --user verify: $verify"
[[ -z "$verify" ]] || fail "systemd-analyze --user verify warns: $verify"
for line in Type=notify 'ExecStart=%h/.local/bin/ram-tormel run' Restart=on-failure \
  WantedBy=default.target; do
  grep -qx "$line" "$packaging/ram-tormel.service" || fail "unit lacks $line"
done

# One time for both packings: the archive takes its times from the last
# commit, which may change between them while the tree is worked on.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 0)
  export SOURCE_DATE_EPOCH
fi
for round in 1 2; do
  cpack -G TGZ --config "$build_dir/CPackConfig.cmake" -B "$work/pack$round" >/dev/null ||
    fail "cpack round $round"
done
archive=$work/pack1/$top.tar.gz
cmp "$archive" "$work/pack2/$top.tar.gz" || fail "two packings differ"
# The checksum file that release.sh writes beside the archives: the same for
# both packings, and `sha256sum -c` in that folder accepts it.
for round in 1 2; do
  bash "$source_dir/scripts/checksums.sh" "$work/pack$round" || fail "checksums.sh round $round"
done
cmp "$work/pack1/SHA256SUMS" "$work/pack2/SHA256SUMS" || fail "two packings give different SHA256SUMS"
[[ "$(cat "$work/pack1/SHA256SUMS")" == "$(sha256sum "$archive" | cut -d' ' -f1)  $top.tar.gz" ]] ||
  fail "SHA256SUMS does not name the archive by its bare name: $(cat "$work/pack1/SHA256SUMS")"
(cd "$work/pack1" && sha256sum --check --strict SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
printf 'x' >>"$work/pack2/$top.tar.gz"
if (cd "$work/pack2" && sha256sum --check --status SHA256SUMS); then
  fail "sha256sum -c SHA256SUMS accepts a changed archive"
fi

listing=$(tar --list --verbose --numeric-owner --gzip --file "$archive" |
  awk '{ print $1, $2, $6 }')
expected="drwxr-xr-x 0/0 $top/
-rw-r--r-- 0/0 $top/LICENSE
-rw-r--r-- 0/0 $top/README
-rw-r--r-- 0/0 $top/_ram-tormel
-rwxr-xr-x 0/0 $top/install.sh
-rwxr-xr-x 0/0 $top/ram-tormel
-rw-r--r-- 0/0 $top/ram-tormel.1
-rw-r--r-- 0/0 $top/ram-tormel.bash
-rw-r--r-- 0/0 $top/ram-tormel.desktop
-rw-r--r-- 0/0 $top/ram-tormel.fish
-rw-r--r-- 0/0 $top/ram-tormel.service
-rw-r--r-- 0/0 $top/ram-tormel.svg"
[[ "$listing" == "$expected" ]] || fail "archive layout:
$listing"

mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
for part in ram-tormel.service ram-tormel.desktop ram-tormel.svg; do
  cmp "$work/unpacked/$top/$part" "$packaging/$part" || fail "$part differs from its source"
done
for part in man/ram-tormel.1 completions/ram-tormel.bash completions/_ram-tormel \
  completions/ram-tormel.fish; do
  cmp "$work/unpacked/$top/${part#*/}" "$packaging/$part" || fail "$part differs from its source"
done
cmp "$work/unpacked/$top/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs from its source"
for part in install.sh README; do
  cmp "$work/unpacked/$top/$part" "$configured/$part" || fail "$part differs from its source"
done
grep -qx "version=$version" "$configured/install.sh" || fail "install.sh names another version"
[[ "$(head -n 1 "$configured/README")" == "RAM Tormel $version for Linux" ]] ||
  fail "README names another version"
packed=$work/unpacked/$top/ram-tormel
[[ "$("${emulator[@]}" "$packed" version)" == "RAM Tormel $version" ]] || fail "packed program"

# What file(1) calls the machine, and the loader the program names.
case $arch in
x86_64) machine="x86-64" loader=/lib64/ld-linux-x86-64.so.2 ;;
aarch64) machine="ARM aarch64" loader=/lib/ld-linux-aarch64.so.1 ;;
*) machine="unknown machine $arch" loader=unknown ;;
esac
kind=$(file -b "$packed")
[[ "$kind" == "ELF 64-bit LSB pie executable, $machine, "*", stripped" ]] ||
  fail "the packed program is not a stripped $arch executable: $kind"
interpreter=$(readelf --program-headers --wide "$packed" |
  sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
[[ "$interpreter" == "$loader" ]] || fail "program interpreter: $interpreter"
# libc, and perhaps the loader again for the symbols the static C++ runtime
# takes from it (_dl_find_object, which only some builds reach); no other
# library. A sanitized build links the sanitizer runtimes on purpose.
needed=$(readelf --dynamic --wide "$packed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort)
if [[ -z "${RAM_TORMEL_SANITIZE:-}" ]] &&
  [[ "$needed" != "libc.so.6" ]] &&
  [[ "$needed" != "$(printf '%s\n' "${loader##*/}" libc.so.6 | sort)" ]]; then
  fail "the packed program needs other libraries than libc and the loader:
$needed"
fi

# On a machine of another kind the installer refuses the archive and leaves
# a home as it found it.
if [[ "$(uname -m)" != "$arch" ]]; then
  foreign_home=$work/foreign-home
  mkdir "$foreign_home"
  if refused=$(env -i HOME="$foreign_home" PATH=/usr/bin:/bin sh "$work/unpacked/$top/install.sh" 2>&1); then
    fail "install.sh installed an archive for $arch on a $(uname -m) machine"
  fi
  [[ "$refused" == *"this archive is for $arch machines, but this machine is $(uname -m);"* ]] ||
    fail "install.sh on a $(uname -m) machine: $refused"
  [[ -z "$(ls -A "$foreign_home")" ]] || fail "install.sh left files in HOME: $(ls -A "$foreign_home")"
fi

if ((failed)); then
  exit 1
fi
echo "packaging checks passed"
