#!/bin/sh
# Installs RAM Tormel for the current user from the unpacked release archive:
# the executable, the user service unit, the menu entry and its icon, the
# manual page and the bash, zsh and fish completions. Needs no
# root, changes no settings and starts nothing; a running agent is restarted
# so that the new executable serves.
set -u

name=ram-tormel
version=@TORMEL_VERSION@
# The machine the program in this archive is built for, as `uname -m` says.
arch=@TORMEL_ARCHIVE_ARCH@

say() { printf '%s\n' "$*"; }
fail() {
  printf 'install.sh: %s\n' "$*" >&2
  printf 'install.sh: no installed file was changed; an earlier installation is as it was.\n' >&2
  exit 1
}

# The same lexical clean-up as the program applies to its locations:
# repeated separators collapse, "." goes, ".." removes the element before it.
clean_path() {
  rooted=
  case $1 in /*) rooted=/ ;; esac
  kept=
  set -f
  saved_ifs=$IFS
  IFS=/
  # shellcheck disable=SC2086 # split on "/" on purpose
  set -- $1
  IFS=$saved_ifs
  set +f
  for element in "$@"; do
    case $element in
    '' | .) ;;
    ..)
      case $kept in
      '' | .. | */..) [ -n "$rooted" ] || kept=${kept:+$kept/}.. ;;
      */*) kept=${kept%/*} ;;
      *) kept= ;;
      esac
      ;;
    *) kept=${kept:+$kept/}$element ;;
    esac
  done
  cleaned=$rooted$kept
  printf '%s\n' "${cleaned:-.}"
}

# The names other systems give the same machines.
machine_name() {
  case $1 in
  x86_64 | amd64) echo x86_64 ;;
  aarch64 | arm64) echo aarch64 ;;
  *) echo "$1" ;;
  esac
}

# An archive for another machine is refused before anything else: with an
# emulator registered its program may even run here, slowly.
machine=$(uname -m 2>/dev/null) || fail "uname -m does not say what machine this is"
if [ "$(machine_name "$machine")" != "$arch" ]; then
  fail "this archive is for $arch machines, but this machine is $machine; download ram-tormel-$version-linux-$(machine_name "$machine").tar.gz instead"
fi

here=$(cd "$(dirname "$0")" && pwd -P) || fail "cannot find the directory of install.sh"

# shellcheck disable=SC2016 # the variable's name, as the program says it
[ -n "${HOME:-}" ] || fail '$HOME is not defined'
case $HOME in *'
'*) fail "HOME holds a line break; the menu entry cannot name such a path" ;;
esac
config=${XDG_CONFIG_HOME:-}
[ -n "$config" ] || config=$HOME/.config
state=${XDG_STATE_HOME:-}
[ -n "$state" ] || state=$HOME/.local/state

exe_file=$(clean_path "$HOME/.local/bin/$name")
unit_file=$(clean_path "$config/systemd/user/$name.service")
desktop_file=$(clean_path "$HOME/.local/share/applications/$name.desktop")
icon_file=$(clean_path "$HOME/.local/share/icons/hicolor/scalable/apps/$name.svg")
# Where man (through ~/.local/bin on the PATH), bash-completion and fish look
# in the home; zsh looks there once the directory is on its fpath.
man_file=$(clean_path "$HOME/.local/share/man/man1/$name.1")
bash_file=$(clean_path "$HOME/.local/share/bash-completion/completions/$name")
zsh_file=$(clean_path "$HOME/.local/share/zsh/site-functions/_$name")
fish_file=$(clean_path "$HOME/.local/share/fish/vendor_completions.d/$name.fish")
lock_file=$(clean_path "$state/$name/agent.lock")
config_root=$(clean_path "$config")

# The archive must be whole, and its program must run here, before anything
# is touched.
for part in "$name" "$name.service" "$name.desktop" "$name.svg" "$name.1" "$name.bash" "_$name" \
  "$name.fish"; do
  { [ -f "$here/$part" ] && [ -r "$here/$part" ] && [ -s "$here/$part" ]; } ||
    fail "the archive is incomplete: $part is missing or empty next to install.sh; unpack the whole archive again"
done
reported=$("$here/$name" version 2>/dev/null) ||
  fail "$here/$name does not run on this machine"
[ "$reported" = "RAM Tormel $version" ] ||
  fail "$here/$name reports \"$reported\", expected RAM Tormel $version"

for target in "$exe_file" "$unit_file" "$desktop_file" "$icon_file" "$man_file" "$bash_file" \
  "$zsh_file" "$fish_file"; do
  # A directory (or a link to one) there would swallow the file on rename.
  if [ -d "$target" ]; then
    fail "$target is a directory; move it away and run install.sh again"
  fi
done

# Creates a missing directory and its missing parents with the given mode.
make_dir() {
  [ -d "$1" ] && return 0
  parent=$(dirname "$1")
  make_dir "$parent" "$3" "$3" || return 1
  mkdir -m "$2" "$1" 2>/dev/null || [ -d "$1" ]
}

# Every file is first copied to a temporary name beside its target; only when
# all are in place are they renamed over the old ones, so a failing copy
# leaves the earlier installation whole.
exe_temp='' unit_temp='' desktop_temp='' icon_temp='' temp=''
man_temp='' bash_temp='' zsh_temp='' fish_temp=''
# shellcheck disable=SC2317 # runs from the trap
cleanup() {
  for leftover in "$exe_temp" "$unit_temp" "$desktop_temp" "$icon_temp" "$man_temp" "$bash_temp" \
    "$zsh_temp" "$fish_temp" "$temp"; do
    [ -z "$leftover" ] || rm -f "$leftover"
  done
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The menu entry names the program by its absolute path, quoted as desktop
# entries quote arguments, so it starts whether or not ~/.local/bin is on the
# PATH of the desktop session.
quoted_exe=$(printf '%s\n' "$exe_file" |
  sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
# The quotes belong to the entry's text.
# shellcheck disable=SC2089
EXEC_LINE="Exec=\"$quoted_exe\" open"
# shellcheck disable=SC2090
export EXEC_LINE

stage() { # source target mode
  target_dir=$(dirname "$2")
  make_dir "$target_dir" 0755 0755 || fail "cannot create the directory $target_dir"
  temp=$(mktemp "$target_dir/.$name-XXXXXXXXXX" 2>/dev/null) ||
    fail "cannot create a temporary file in $target_dir"
  if [ "$2" = "$desktop_file" ]; then
    awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' "$1" >"$temp"
  else
    cat "$1" >"$temp"
  fi || fail "cannot write $temp"
  chmod "$3" "$temp" || fail "cannot set the mode of $temp"
}

# The configuration base holds other programs' settings too: private when
# this creates it; the standard directories below HOME get the usual 0755.
make_dir "$config_root" 0700 0755 || fail "cannot create the directory $config_root"
stage "$here/$name" "$exe_file" 0755
exe_temp=$temp
stage "$here/$name.service" "$unit_file" 0644
unit_temp=$temp
stage "$here/$name.desktop" "$desktop_file" 0644
desktop_temp=$temp
stage "$here/$name.svg" "$icon_file" 0644
icon_temp=$temp
stage "$here/$name.1" "$man_file" 0644
man_temp=$temp
stage "$here/$name.bash" "$bash_file" 0644
bash_temp=$temp
stage "$here/_$name" "$zsh_file" 0644
zsh_temp=$temp
stage "$here/$name.fish" "$fish_file" 0644
fish_temp=$temp

# A rename within one directory cannot half-happen; should one still fail,
# the files renamed before it are already the new version.
move() {
  mv -f "$1" "$2" || {
    printf 'install.sh: cannot rename %s to %s; run install.sh again\n' "$1" "$2" >&2
    exit 1
  }
}
move "$exe_temp" "$exe_file"
move "$unit_temp" "$unit_file"
move "$desktop_temp" "$desktop_file"
move "$icon_temp" "$icon_file"
move "$man_temp" "$man_file"
move "$bash_temp" "$bash_file"
move "$zsh_temp" "$zsh_file"
move "$fish_temp" "$fish_file"
exe_temp='' unit_temp='' desktop_temp='' icon_temp='' temp=''
man_temp='' bash_temp='' zsh_temp='' fish_temp=''

say "Installed RAM Tormel $version:"
say "  $exe_file"
say "  $unit_file"
say "  $desktop_file"
say "  $icon_file"
say "  $man_file"
say "  $bash_file"
say "  $zsh_file"
say "  $fish_file"

# Only a user manager that answers gets a reload; without one (a container,
# a login without systemd) the unit is picked up at the next login.
manager=no
if command -v systemctl >/dev/null 2>&1; then
  case $(systemctl --user is-system-running 2>/dev/null) in
  running | degraded | starting | initializing | maintenance) manager=yes ;;
  esac
fi

status=0
service_active=no
if [ "$manager" = yes ]; then
  if ! systemctl --user daemon-reload; then
    printf 'install.sh: systemctl --user daemon-reload failed; run it again yourself.\n' >&2
    status=1
  fi
  if systemctl --user is-active --quiet "$name.service"; then
    service_active=yes
    if systemctl --user try-restart "$name.service"; then
      say "The running agent was restarted with the new version."
    else
      printf 'install.sh: restarting %s failed; see journalctl --user -u %s\n' \
        "$name.service" "$name.service" >&2
      status=1
    fi
  fi
else
  say "No systemd user manager answers; the service is known after your next login."
fi

# An agent started by hand holds its lock without the manager knowing it.
if [ "$service_active" = no ] && [ -f "$lock_file" ] && command -v flock >/dev/null 2>&1; then
  if ! flock -n "$lock_file" true 2>/dev/null; then
    say "An agent started outside the service manager is still running the old version;"
    say "stop it (\"Stop agent\" on the page) and start it again to use the new one."
  fi
fi

say ""
say "Open the settings page with:  $name open"
case ":${PATH:-}:" in
*":$(dirname "$exe_file"):"*) ;;
*)
  say "$(dirname "$exe_file") is not on your PATH; add it there, or run:  $exe_file open"
  ;;
esac
say "Reporting stays off until you switch it on there; autostart too."
exit "$status"
