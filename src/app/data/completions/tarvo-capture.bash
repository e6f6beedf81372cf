# bash completion for tarvo-capture

# The ids of one section of `tarvo-capture list` (显示器, 窗口 or 麦克风): the first word of
# each indented line under its heading; the default input's placeholder is left out.
_tarvo_capture_ids()
{
    tarvo-capture list 2>/dev/null | awk -v section="$1" '
        /^[^ ]/ { current = $0; next }
        current == section && $1 !~ /^（/ { print $1 }'
}

_tarvo_capture()
{
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    local commands="list record repair start stop cancel pause resume toggle status --help --version --self-test"
    local record_options="--display --window --region --quality --fps --no-audio --app --mic --no-cursor
        --no-countdown --seconds --at --until --folder --backend"

    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    case "${COMP_WORDS[1]}" in
    record)
        case "$prev" in
        --quality) mapfile -t COMPREPLY < <(compgen -W "clear compatible editing" -- "$cur"); return ;;
        --fps) mapfile -t COMPREPLY < <(compgen -W "30 60" -- "$cur"); return ;;
        --backend) mapfile -t COMPREPLY < <(compgen -W "portal x11" -- "$cur"); return ;;
        --display) mapfile -t COMPREPLY < <(compgen -W "$(_tarvo_capture_ids 显示器)" -- "$cur"); return ;;
        --window) mapfile -t COMPREPLY < <(compgen -W "$(_tarvo_capture_ids 窗口)" -- "$cur"); return ;;
        --mic)
            # The device is optional: an option may follow instead.
            if [[ "$cur" != -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "$(_tarvo_capture_ids 麦克风)" -- "$cur")
                return
            fi
            ;;
        --folder) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
        --region | --seconds | --at | --until) return ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "$record_options" -- "$cur")
        ;;
    repair)
        mapfile -t COMPREPLY < <(compgen -f -X '!*.@(mp4|mov)' -- "$cur")
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
        ;;
    status)
        mapfile -t COMPREPLY < <(compgen -W "--json --follow" -- "$cur")
        ;;
    esac
}

complete -F _tarvo_capture -o filenames tarvo-capture
