# fish completion for ram-tormel: its commands, then each command's own words.
set -l commands status version run open preview history send contribute uninstall help
complete -c ram-tormel -f
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a status -d 'Print the settings, the memory figures and the agent'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print "RAM Tormel" and the version'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a run -d 'Run the agent: the settings page, its API and the reports'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a open -d "Print the settings page's address and open it"
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a preview -d 'Print the exact report an attempt would send now'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a history -d 'Print the recorded report attempts, oldest first'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a send -d 'Ask the running agent to send a report now'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a contribute -d 'Switch reporting on or off'
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a uninstall -d "Stop the agent and delete the program's files"
complete -c ram-tormel -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the list of commands, or what one command does'
complete -c ram-tormel -n "__fish_seen_subcommand_from status preview history" -l json -d 'Print JSON'
complete -c ram-tormel -n "__fish_seen_subcommand_from send" -l wait -d 'Wait up to 10 s for the attempt'
complete -c ram-tormel -n "__fish_seen_subcommand_from contribute" -a 'on off'
complete -c ram-tormel -n "__fish_seen_subcommand_from help" -a "$commands"
