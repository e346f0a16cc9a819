#!/usr/bin/env bash
# Checks the manual pages and the shell completions against the programs'
# own help texts, which come from their tables of commands: every command has
# its section in the page and every option or word of a command its entry
# there; each page renders at 80 columns without a warning from man; the
# bash completion offers every command and, after a command, exactly its own
# words; the zsh and fish files name every command and word too; and the
# build's agent and collector components install them where man and the
# shells look under a prefix.
# usage: manual_check.sh SOURCE_DIR AGENT_EXECUTABLE COLLECTOR_EXECUTABLE BUILD_DIR
set -euo pipefail
source_dir=$1 agent=$2 collector=$3 build_dir=$4
man_dir=$source_dir/packaging/man
completions=$source_dir/packaging/completions
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Set-up installs man (man-db): without it the pages are not checked,
# which is a failure, not a pass.
command -v man >/dev/null || {
  echo "FAIL: man is not installed (bash scripts/setup.sh installs man-db)" >&2
  exit 1
}

for page in "$man_dir/ram-tormel.1" "$man_dir/ram-tormel-collector.8"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
    fail "man cannot render $page"
  [ -z "$warnings" ] || fail "man warns on $page: $warnings"
done

# The lines of page from the section heading ".Ss WORD..." up to the next
# section of either level.
section_of() {
  awk -v word="$2" '
    /^\.S[hs] / { inside = ($1 == ".Ss" && $2 == word) }
    inside' "$1"
}

# An option as mdoc writes it (".It Fl \-json"), a word (".It Cm on") or a
# placeholder (".It Ar COMMAND").
entry_for() {
  case $1 in
  --*) printf '.It Fl \\-%s' "${1#--}" ;;
  [A-Z]*) printf '.It Ar %s' "$1" ;;
  *) printf '.It Cm %s' "$1" ;;
  esac
}

# The agent's commands, from the overview of `help`.
mapfile -t agent_commands < <("$agent" help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
[ "${#agent_commands[@]}" -ge 10 ] || fail "the agent's overview lists ${#agent_commands[@]} commands"

# A command's words, from the Options or Arguments list of its help text.
agent_words() {
  "$agent" help "$1" | awk '/^(Options|Arguments):/ { on = 1; next } on && /^  [^ ]/ { print $1 } on && /^$/ { exit }'
}

# shellcheck source=../packaging/completions/ram-tormel.bash
source "$completions/ram-tormel.bash"
# What the bash completion offers for the words given, the last one being
# completed; sorted, one a line.
offered_by() {
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

first_words=$(offered_by _ram_tormel ram-tormel "")
for word in "${agent_commands[@]}"; do
  [ -n "$(section_of "$man_dir/ram-tormel.1" "$word")" ] ||
    fail "ram-tormel(1) has no section for $word"
  grep -qx -- "$word" <<<"$first_words" || fail "bash does not offer the command $word"
  grep -q -- "'$word:" "$completions/_ram-tormel" || fail "zsh does not offer the command $word"
  grep -q -- "-a $word -d" "$completions/ram-tormel.fish" || fail "fish does not offer the command $word"
  mapfile -t words < <(agent_words "$word")
  expected=$(printf '%s\n' "${words[@]}" | grep -v '^[A-Z]' | sort || true)
  if [ "$word" = help ]; then
    # help takes the name of a command.
    expected=$(printf '%s\n' "${agent_commands[@]}" | sort)
  fi
  [ -z "$expected" ] || [ "$(offered_by _ram_tormel ram-tormel "$word" "")" = "$expected" ] ||
    fail "bash offers after $word: $(offered_by _ram_tormel ram-tormel "$word" "" | tr '\n' ' ')"
  for own in "${words[@]}"; do
    section_of "$man_dir/ram-tormel.1" "$word" | grep -qxF -- "$(entry_for "$own")" ||
      fail "ram-tormel(1) does not describe $word's $own"
    case $own in [A-Z]*) continue ;; esac
    grep -qE -- "^ *([a-z]+ \| )*$word( \| [a-z]+)*\).*[ ']$own( |'|$)" "$completions/_ram-tormel" ||
      fail "zsh does not offer $word's $own"
    grep -qE -- "from [a-z ]*\b$word\b.*(-l ${own#--}|-a '[a-z ]*\b$own\b)" "$completions/ram-tormel.fish" ||
      fail "fish does not offer $word's $own"
  done
done
# Every file a command's help names has its entry under FILES.
mapfile -t files < <(for word in "${agent_commands[@]}"; do
  "$agent" help "$word" | awk '/^Reads and writes:/ { on = 1; next } on && /^  [$~\/][^ ]*[^ )]$/ { print $1 }'
done | sort -u)
[ "${#files[@]}" -ge 10 ] || fail "the help texts name ${#files[@]} files"
for file in "${files[@]}"; do
  awk '/^\.Sh / { inside = ($2 == "FILES") } inside' "$man_dir/ram-tormel.1" |
    grep -qxF -- ".It Pa $file" || fail "ram-tormel(1) lists no $file under FILES"
done
[ "$(offered_by _ram_tormel ram-tormel contribute "")" = "$(printf 'off\non')" ] ||
  fail "bash does not offer contribute's on and off alone"
[ "$(offered_by _ram_tormel ram-tormel contribute o)" = "$(printf 'off\non')" ] ||
  fail "bash does not complete contribute o to on and off"
[ "$(offered_by _ram_tormel ram-tormel con)" = contribute ] ||
  fail "bash does not complete con to contribute"

# The collector's commands, from its usage, and each command's options from
# its own.
mapfile -t collector_commands < <("$collector" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
[ "${#collector_commands[@]}" -ge 4 ] || fail "the collector's usage lists ${#collector_commands[@]} commands"
# shellcheck source=../packaging/completions/ram-tormel-collector.bash
source "$completions/ram-tormel-collector.bash"
first_words=$(offered_by _ram_tormel_collector ram-tormel-collector "")
for word in "${collector_commands[@]}"; do
  [ -n "$(section_of "$man_dir/ram-tormel-collector.8" "$word")" ] ||
    fail "ram-tormel-collector(8) has no section for $word"
  grep -qx -- "$word" <<<"$first_words" || fail "bash does not offer the collector's $word"
  grep -q -- "'$word:" "$completions/_ram-tormel-collector" || fail "zsh does not offer the collector's $word"
  grep -q -- "-a $word -d" "$completions/ram-tormel-collector.fish" ||
    fail "fish does not offer the collector's $word"
  mapfile -t options < <("$collector" "$word" --help | grep -oE '^  --[a-z-]+' | sed 's/^ *//')
  [ "${#options[@]}" -ge 1 ] || fail "the collector's $word --help lists no option"
  offered=$(offered_by _ram_tormel_collector ram-tormel-collector "$word" --)
  for option in "${options[@]}"; do
    section_of "$man_dir/ram-tormel-collector.8" "$word" | grep -qE -- "^$(entry_for "$option" | sed 's/\\/\\\\/g')( |$)" ||
      fail "ram-tormel-collector(8) does not describe $word's $option"
    grep -qx -- "$option" <<<"$offered" || fail "bash does not offer $word's $option"
    if [ "$option" = --database ]; then
      grep -q -- "--database=" "$completions/_ram-tormel-collector" || fail "zsh does not offer --database"
    else
      # The option's line in zsh's branch of the command.
      awk -v word="$word" '$1 == word ")" { on = 1 } on && /;;/ { print; exit } on' "$completions/_ram-tormel-collector" |
        grep -q -- "${option}[=[]" || fail "zsh does not offer $word's $option"
    fi
    grep -qE -- "from [a-z ]*\b$word\b.*-l ${option#--} |from \\\$commands\" -l ${option#--} " "$completions/ram-tormel-collector.fish" ||
      fail "fish does not offer $word's $option"
  done
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/ram-tormel-manual.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
for component in agent collector; do
  cmake --install "$build_dir" --component "$component" --prefix "$prefix" >/dev/null ||
    fail "cmake --install of the $component component failed"
done
for file in share/man/man1/ram-tormel.1 share/man/man8/ram-tormel-collector.8 \
  share/bash-completion/completions/ram-tormel share/bash-completion/completions/ram-tormel-collector \
  share/zsh/vendor-completions/_ram-tormel share/zsh/vendor-completions/_ram-tormel-collector \
  share/fish/vendor_completions.d/ram-tormel.fish \
  share/fish/vendor_completions.d/ram-tormel-collector.fish; do
  [ -f "$prefix/$file" ] || fail "cmake --install puts no $file"
done
for page in ram-tormel ram-tormel-collector; do
  man -M "$prefix/share/man" -w "$page" >/dev/null 2>&1 || fail "man does not find $page under the prefix"
done

exit "$failed"
