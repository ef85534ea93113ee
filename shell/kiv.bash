# zera2 shell functions for bash and zsh: kiv and kpushd.
#
# Source this file from ~/.bashrc or ~/.zshrc. zera2 cannot change the
# directory of the shell that runs it, so it writes two commands into a file
# ("@X:" and '@cd "\PATH"'); these functions read that file as data, map
# drive X to its host root with the same table as the program (KIV_DRIVE_*,
# else C = / and H = $HOME), and change there. Nothing in the file is ever
# run as shell code.

kiv() {
    __zera2_run cd "$@"
}

kpushd() {
    __zera2_run pushd -p "$@"
}

# __zera2_run CHANGE [ARGUMENTS...]: runs zera2 with a fresh command file and
# makes CHANGE (cd or pushd) to the chosen directory; returns zera2's status.
__zera2_run() {
    local __zera2_change=$1 __zera2_file __zera2_status __zera2_argument
    shift
    for __zera2_argument in "$@"; do
        if [ "$__zera2_argument" = "--help" ]; then
            if [ "$__zera2_change" = pushd ]; then
                command zera2 -h -p
            else
                command zera2 -h
            fi
            builtin printf '%s\n' "See 'man zera2' for the options, the drives and the menu keys."
            return 0
        fi
    done
    __zera2_file=$(command mktemp "${TMPDIR:-/tmp}/zera2.XXXXXXXXXX") || return 1
    command zera2 "-o$__zera2_file" "$@"
    __zera2_status=$?
    if [ "$__zera2_status" -eq 0 ] && [ -s "$__zera2_file" ]; then
        __zera2_enter "$__zera2_change" "$__zera2_file" || __zera2_status=1
    fi
    command rm -f -- "$__zera2_file"
    return "$__zera2_status"
}

# __zera2_enter CHANGE FILE: parses FILE's two lines, "@X:" CR LF and
# '@cd "PATH"', and changes to PATH on drive X.
__zera2_enter() {
    local __zera2_text __zera2_first __zera2_second __zera2_letter __zera2_path
    local __zera2_root __zera2_place __zera2_target __zera2_here
    __zera2_text=$(command cat -- "$2"; builtin printf x)
    __zera2_text=${__zera2_text%x}
    __zera2_first=${__zera2_text%%$'\n'*}
    __zera2_second=${__zera2_text#*$'\n'}
    case $__zera2_first in
        @[A-Z]:$'\r') ;;
        *) __zera2_refuse; return 1 ;;
    esac
    case $__zera2_second in
        *$'\n'* | *$'\r'*) __zera2_refuse; return 1 ;;
        '@cd "'*'"') ;;
        *) __zera2_refuse; return 1 ;;
    esac
    __zera2_letter=${__zera2_first:1:1}
    __zera2_path=${__zera2_second#@cd \"}
    __zera2_path=${__zera2_path%\"}
    __zera2_path=${__zera2_path//\\//}
    __zera2_root=$(__zera2_drive_root "$__zera2_letter") || {
        __zera2_refuse
        return 1
    }
    case $__zera2_path in
        /*)
            # From the drive's root; "/" alone is the root itself.
            __zera2_target=${__zera2_root%/}$__zera2_path
            ;;
        *)
            # "." and "..": from the shell's place on that drive, which is
            # where it stands when that lies inside the drive's root.
            __zera2_here=$(builtin pwd -P)
            __zera2_root=$(builtin cd -- "$__zera2_root" 2>/dev/null && builtin pwd -P) || {
                __zera2_refuse
                return 1
            }
            case $__zera2_here/ in
                "${__zera2_root%/}"/*) __zera2_place=$__zera2_here ;;
                *) __zera2_place=$__zera2_root ;;
            esac
            __zera2_target=${__zera2_place%/}/$__zera2_path
            ;;
    esac
    [ -n "$__zera2_target" ] || __zera2_target=/
    if [ "$1" = pushd ]; then
        builtin pushd "$__zera2_target" || return
    else
        builtin cd "$__zera2_target" || return
    fi
}

# __zera2_drive_root LETTER: prints the host root of drive LETTER, as the
# program's drive table has it.
__zera2_drive_root() {
    local __zera2_letter=$1 __zera2_value
    if __zera2_value=$(command printenv "KIV_DRIVE_$__zera2_letter"); then
        case $__zera2_value in
            /*) builtin printf '%s\n' "$__zera2_value"; return 0 ;;
            *) return 1 ;;
        esac
    fi
    if command env | command grep -q '^KIV_DRIVE_[A-Z]='; then
        return 1
    fi
    case $__zera2_letter in
        C) builtin printf '/\n' ;;
        H)
            case $HOME in
                /?*) builtin printf '%s\n' "$HOME" ;;
                *) return 1 ;;
            esac
            ;;
        *) return 1 ;;
    esac
}

__zera2_refuse() {
    builtin printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
}
