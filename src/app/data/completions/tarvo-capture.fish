# fish completion for tarvo-capture

set -l commands list record repair start stop cancel pause resume toggle status

# The ids of one section of `tarvo-capture list` (显示器, 窗口 or 麦克风), with their names.
function __tarvo_capture_ids
    tarvo-capture list 2>/dev/null | awk -v section=$argv[1] '
        /^[^ ]/ { current = $0; next }
        current == section && $1 !~ /^（/ { id = $1; $1 = ""; sub(/^ +/, ""); print id "\t" $0 }'
end

complete -c tarvo-capture -f
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a list -d 'List displays, windows and microphones'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a record -d 'Record until a limit or Ctrl+C'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a repair -d 'Finish unfinished recordings'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a start -d 'Start in the running recorder'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a stop -d 'Stop and save'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a cancel -d 'Cancel a schedule or countdown'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a pause -d 'Pause the recording'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a resume -d 'Resume the recording'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a toggle -d 'Start, or stop and save'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -a status -d 'Print the phase and seconds'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -l help -d 'Print the usage'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c tarvo-capture -n "not __fish_seen_subcommand_from $commands" -l self-test -d 'Run the encoder self-test'

set -l record "__fish_seen_subcommand_from record"
complete -c tarvo-capture -n $record -l display -x -a '(__tarvo_capture_ids 显示器)' -d 'Record a whole display'
complete -c tarvo-capture -n $record -l window -x -a '(__tarvo_capture_ids 窗口)' -d 'Record one window'
complete -c tarvo-capture -n $record -l region -x -d 'Record a rectangle X,Y,WxH'
complete -c tarvo-capture -n $record -l quality -x -a 'clear compatible editing' -d 'Preset'
complete -c tarvo-capture -n $record -l fps -x -a '30 60' -d 'Frame rate'
complete -c tarvo-capture -n $record -l no-audio -d 'Record no system sound'
complete -c tarvo-capture -n $record -l app -r -d 'Record only the sound of this application'
complete -c tarvo-capture -n $record -l mic -f -a '(__tarvo_capture_ids 麦克风)' -d 'Also record a microphone'
complete -c tarvo-capture -n $record -l no-cursor -d 'Leave the pointer out'
complete -c tarvo-capture -n $record -l no-countdown -d 'Start at once'
complete -c tarvo-capture -n $record -l seconds -x -d 'Stop after N seconds'
complete -c tarvo-capture -n $record -l at -x -d 'Start at a time (HH:MM)'
complete -c tarvo-capture -n $record -l until -x -d 'Stop at a time (HH:MM)'
complete -c tarvo-capture -n $record -l folder -x -a '(__fish_complete_directories)' -d 'Save into this folder'
complete -c tarvo-capture -n $record -l backend -x -a 'portal x11' -d 'Capture backend'
complete -c tarvo-capture -n "__fish_seen_subcommand_from repair" -F
complete -c tarvo-capture -n "__fish_seen_subcommand_from status" -l json -d 'Print JSON'
complete -c tarvo-capture -n "__fish_seen_subcommand_from status" -l follow -d 'Print a line per change'
