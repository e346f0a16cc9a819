# bash completion for ram-tormel: its commands, then each command's own words.
_ram_tormel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="status version run open preview history send contribute uninstall help"
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help" -- "$cur")
    return
  fi
  [ "$COMP_CWORD" -eq 2 ] || return
  local words
  case ${COMP_WORDS[1]} in
  status | preview | history) words="--json" ;;
  send) words="--wait" ;;
  contribute) words="on off" ;;
  help) words=$commands ;;
  *) words="--help" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _ram_tormel ram-tormel
