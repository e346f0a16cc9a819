# bash completion for ram-tormel-collector: its commands, then their options.
_ram_tormel_collector() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "serve check summary prune help --help" -- "$cur")
    return
  fi
  case $prev in
  --database | --tls-cert | --tls-key | --read-token-file)
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
    ;;
  --listen | --trust-proxy | --keep-days | --network-limit | --device-interval | --max-connections | --days)
    return
    ;;
  esac
  local options
  case ${COMP_WORDS[1]} in
  serve) options="--listen --database --tls-cert --tls-key --trust-proxy --keep-days --network-limit --device-interval --max-connections --read-token-file --public-summary" ;;
  check) options="--database" ;;
  summary) options="--database --json --days" ;;
  prune) options="--database --keep-days" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur")
}
complete -F _ram_tormel_collector ram-tormel-collector
