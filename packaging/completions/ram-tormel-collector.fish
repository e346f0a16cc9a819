# fish completion for ram-tormel-collector: its commands, then their options.
set -l commands serve check summary prune
complete -c ram-tormel-collector -f
complete -c ram-tormel-collector -n "not __fish_seen_subcommand_from $commands" -a serve -d 'Take reports on POST /api/ram/report'
complete -c ram-tormel-collector -n "not __fish_seen_subcommand_from $commands" -a check -d "Print the database's kind, schema version and row counts"
complete -c ram-tormel-collector -n "not __fish_seen_subcommand_from $commands" -a summary -d 'Print the fleet per day'
complete -c ram-tormel-collector -n "not __fish_seen_subcommand_from $commands" -a prune -d 'Apply retention now'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from $commands" -l database -r -F -d 'An SQLite file or a postgresql:// URL'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l listen -x -d 'ADDR:PORT to listen on'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l tls-cert -r -F -d 'The certificate and its chain (PEM)'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l tls-key -r -F -d "The certificate's key (PEM)"
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l trust-proxy -x -d 'A proxy whose X-Forwarded-For is believed'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve prune" -l keep-days -x -d "Days a device's reports are kept"
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l network-limit -x -d 'Reports a minute from one client network'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l device-interval -x -d 'Seconds between stored reports of a device'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l max-connections -x -d 'Connections held at once'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l read-token-file -r -F -d "The read side's bearer token"
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from serve" -l public-summary -d 'Serve the read side without a token'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from summary" -l json -d 'The JSON of GET /api/summary'
complete -c ram-tormel-collector -n "__fish_seen_subcommand_from summary" -l days -x -d 'The last N days'
