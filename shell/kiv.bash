# zera2 shell functions for bash and zsh: kiv and kpushd, and their Tab
# completion from the tree files.
#
# Source this file from ~/.bashrc or ~/.zshrc. zera2 cannot change the
# directory of the shell that runs it, so it writes two commands into a file
# ("@X:" and '@cd "\PATH"'); these functions read that file as data, map
# drive X to its host root with the same table as the program (KIV_DRIVE_*,
# else C = / and H = $HOME), and change there. Nothing in the file is ever
# run as shell code.
#
# A search that finds nothing, or a directory gone since the last build,
# makes zera2 rebuild the tree files it read, once, and search again
# (ZERA2_MISS=refresh, for that one call); KIV_REFRESH=no turns that off,
# and a miss then only names the age of the tree files (ZERA2_MISS=age).
# Completion never asks for either.
#
# A jump starts zera2 and nothing else: the command file is one private
# file per shell, made once and removed at once, so that only the shell's
# open descriptor keeps it (zera2 writes it as /dev/fd/N); the kernel drops
# it when the shell ends.

kiv() {
    [ -z "${ZSH_VERSION-}" ] || emulate -L zsh
    __zera2_run cd "$@"
}

kpushd() {
    [ -z "${ZSH_VERSION-}" ] || emulate -L zsh
    __zera2_run push "$@"
}

# __zera2_run cd|push [ARGUMENTS...]: runs zera2 with the shell's command
# file and changes (cd or pushd) to the chosen directory; returns zera2's
# status.
__zera2_run() {
    local __zera2_change=$1 __zera2_status __zera2_argument __zera2_miss=refresh
    shift
    for __zera2_argument in "$@"; do
        case $__zera2_argument in
            --help)
                if [ "$__zera2_change" = push ]; then
                    command zera2 -h -p
                else
                    command zera2 -h
                fi
                builtin printf '%s\n' "See 'man zera2' for the options, the drives and the menu keys."
                return 0
                ;;
            --version)
                builtin printf '%s\n' 'zera2 @ZERA2_VERSION@'
                return 0
                ;;
        esac
    done
    # A whole drive path, as completion writes it, is entered as it is.
    case $#:${1-} in
        1:[A-Za-z]:/*) ! __zera2_enter_drive_path "$__zera2_change" "$1" || return 0 ;;
    esac
    # The file of an earlier call, emptied; else a new one.
    if ! { : >|"/dev/fd/${__zera2_fd:-none}"; } 2>/dev/null; then
        __zera2_open_file || return 1
    fi
    [ "${KIV_REFRESH-}" != no ] || __zera2_miss=age
    if [ "$__zera2_change" = push ]; then
        ZERA2_MISS=$__zera2_miss command zera2 "-o/dev/fd/$__zera2_fd" -p "$@"
    else
        ZERA2_MISS=$__zera2_miss command zera2 "-o/dev/fd/$__zera2_fd" "$@"
    fi
    __zera2_status=$?
    if [ "$__zera2_status" -eq 0 ]; then
        __zera2_enter "$__zera2_change" "/dev/fd/$__zera2_fd" || __zera2_status=1
    else
        __zera2_explain_missing "$@"
    fi
    return "$__zera2_status"
}

# __zera2_explain_missing [ARGUMENTS...]: after a failed search, when the
# first drive in its order without a tree file is where it ended, one line
# on standard error: how to build that file and where the drive lies on
# this host.
__zera2_explain_missing() {
    local __zera2_argument __zera2_fragment='' __zera2_letters __zera2_letter __zera2_said=''
    for __zera2_argument in "$@"; do
        case $__zera2_argument in
            -[sSnN]*) return 0 ;;  # a build reports for itself; a live scan reads no tree file
            -?* | /\?) ;;
            *) __zera2_fragment=$__zera2_argument; break ;;
        esac
    done
    case ${__zera2_fragment%%:*} in
        "$__zera2_fragment" | *[!A-Za-z]*) __zera2_current_drive; __zera2_letters=$__zera2_letter${DOZA-} ;;
        *) __zera2_letters=${__zera2_fragment%%:*} ;;
    esac
    while [ -n "$__zera2_letters" ]; do
        __zera2_letter=${__zera2_letters:0:1}
        __zera2_letters=${__zera2_letters:1}
        __zera2_upper_letter || continue
        case $__zera2_said in *"$__zera2_letter"*) continue ;; esac
        __zera2_said=$__zera2_said$__zera2_letter
        __zera2_drive_root "$__zera2_letter" || continue
        __zera2_root=${__zera2_root%/}
        [ ! -e "$__zera2_root/DirTree.kiv" ] || continue
        builtin printf 'zera2: %s:/DirTree.kiv is not built yet: "kiv -s%s" builds it (drive %s is %s)\n' \
            "$__zera2_letter" "$__zera2_lower" "$__zera2_letter" "${__zera2_root:-/}" >&2
        return 0
    done
}

# __zera2_upper_letter: makes __zera2_letter an upper-case drive letter and
# sets __zera2_lower to its lower case; 1 when it is no letter.
__zera2_upper_letter() {
    local __zera2_lowers=abcdefghijklmnopqrstuvwxyz __zera2_uppers=ABCDEFGHIJKLMNOPQRSTUVWXYZ __zera2_before
    case $__zera2_letter in
        [a-z])
            __zera2_before=${__zera2_lowers%%"$__zera2_letter"*}
            __zera2_lower=$__zera2_letter
            __zera2_letter=${__zera2_uppers:${#__zera2_before}:1}
            ;;
        [A-Z])
            __zera2_before=${__zera2_uppers%%"$__zera2_letter"*}
            __zera2_lower=${__zera2_lowers:${#__zera2_before}:1}
            ;;
        *) return 1 ;;
    esac
}

# __zera2_current_drive: sets __zera2_letter to the drive whose root holds
# the shell's directory most closely, as the program picks it.
__zera2_current_drive() {
    local __zera2_here __zera2_each __zera2_best=-1 __zera2_root
    if [ -n "${ZSH_VERSION-}" ]; then
        # shellcheck disable=SC2296
        __zera2_here=${PWD:A}
    else
        __zera2_here=$(builtin pwd -P)
    fi
    __zera2_letter=''
    for __zera2_each in A B C D E F G H I J K L M N O P Q R S T U V W X Y Z; do
        __zera2_drive_root "$__zera2_each" || continue
        __zera2_root=${__zera2_root%/}
        case $__zera2_here/ in
            "$__zera2_root"/*)
                if [ "${#__zera2_root}" -gt "$__zera2_best" ]; then
                    __zera2_best=${#__zera2_root}
                    __zera2_letter=$__zera2_each
                fi
                ;;
        esac
    done
}

# __zera2_open_file: opens a new command file for this shell as the
# descriptor __zera2_fd. The file is made where no other user's link or file can stand in
# for it (created exclusively, never through a link), then its name is
# removed.
__zera2_open_file() {
    local __zera2_folder=${TMPDIR:-/tmp} __zera2_name __zera2_try
    case $__zera2_folder in
        /*) ;;
        *) __zera2_folder=$PWD/$__zera2_folder ;;
    esac
    if [ -n "${ZSH_VERSION-}" ]; then
        builtin zmodload -F zsh/system b:sysopen 2>/dev/null
    else
        local -
        set -o noclobber
    fi
    for __zera2_try in 1 2 3 4 5 6 7 8; do
        __zera2_name=$__zera2_folder/zera2.$$.$RANDOM$RANDOM$__zera2_try
        if [ -e "$__zera2_name" ] || [ -L "$__zera2_name" ]; then
            continue
        fi
        if [ -n "${ZSH_VERSION-}" ]; then
            sysopen -w -o creat,excl,nofollow -m 600 -u __zera2_fd "$__zera2_name" 2>/dev/null || continue
        else
            # With noclobber the file is created exclusively, never through
            # a link; "command" keeps a failed open from ending the shell.
            { command exec {__zera2_fd}>"$__zera2_name"; } 2>/dev/null || continue
        fi
        if [ -f "/dev/fd/$__zera2_fd" ] && [ -O "/dev/fd/$__zera2_fd" ]; then
            command rm -f -- "$__zera2_name"
            return 0
        fi
        builtin exec {__zera2_fd}>&-
    done
    unset __zera2_fd
    builtin printf '%s\n' "zera2: no private command file can be made in $__zera2_folder" >&2
    return 1
}

# __zera2_enter CHANGE FILE: parses FILE's two lines, "@X:" CR LF and
# '@cd "PATH"', and changes to PATH on drive X. An empty FILE changes
# nothing.
__zera2_enter() {
    local __zera2_text='' __zera2_first __zera2_second __zera2_path __zera2_root __zera2_target
    IFS= read -r -d '' __zera2_text <"$2"
    [ -n "$__zera2_text" ] || return 0
    case $__zera2_text in
        *$'\n'*) ;;
        *) __zera2_refuse; return 1 ;;
    esac
    __zera2_first=${__zera2_text%%$'\n'*}
    __zera2_second=${__zera2_text#*$'\n'}
    # The second line has no line end of its own: a carriage return in it
    # belongs to the name.
    case $__zera2_first in
        @[A-Z]:$'\r') ;;
        *) __zera2_refuse; return 1 ;;
    esac
    case $__zera2_second in
        *$'\n'*) __zera2_refuse; return 1 ;;
        '@cd "'*'"') ;;
        *) __zera2_refuse; return 1 ;;
    esac
    __zera2_path=${__zera2_second#@cd \"}
    __zera2_path=${__zera2_path%\"}
    __zera2_path=${__zera2_path//\\//}
    if ! __zera2_drive_root "${__zera2_first:1:1}"; then
        __zera2_refuse
        return 1
    fi
    case $__zera2_path in
        /*)
            # From the drive's root; "/" alone is the root itself.
            __zera2_target=${__zera2_root%/}$__zera2_path
            ;;
        *)
            # "." and "..": from the shell's place on that drive.
            __zera2_place_on_drive
            __zera2_target=${__zera2_target%/}/$__zera2_path
            ;;
    esac
    __zera2_change "$1" "${__zera2_target:-/}"
}

# __zera2_place_on_drive: sets __zera2_target to the shell's place on the
# drive whose root is __zera2_root: where the shell stands (without links)
# when that lies inside the root, else the root.
__zera2_place_on_drive() {
    local __zera2_here __zera2_up
    if [ -n "${ZSH_VERSION-}" ]; then
        # shellcheck disable=SC2296
        __zera2_here=${PWD:A}
    else
        __zera2_here=$(builtin pwd -P)
    fi
    __zera2_target=$__zera2_root
    __zera2_up=$__zera2_here
    while [ -n "$__zera2_up" ]; do
        if [ "$__zera2_up" -ef "$__zera2_root" ]; then
            __zera2_target=$__zera2_here
            return 0
        fi
        [ "$__zera2_up" != / ] || return 0
        __zera2_up=${__zera2_up%/*}
        __zera2_up=${__zera2_up:-/}
    done
}

# __zera2_enter_drive_path CHANGE X:/PATH: changes to the directory that the
# drive path names, when it is one; 1 when it is not.
__zera2_enter_drive_path() {
    local __zera2_letter=${2%%:*} __zera2_root __zera2_lower
    case $2 in
        [A-Za-z]:/*) ;;
        *) return 1 ;;
    esac
    __zera2_upper_letter
    __zera2_drive_root "$__zera2_letter" || return 1
    [ -d "${__zera2_root%/}${2#?:}" ] || return 1
    __zera2_change "$1" "${__zera2_root%/}${2#?:}"
}

__zera2_change() {
    if [ "$1" = push ]; then
        builtin pushd "$2" || return
    else
        builtin cd -- "$2" || return
    fi
}

# __zera2_drive_root LETTER: sets __zera2_root to the host root of drive
# LETTER as the program's drive table has it: the exported KIV_DRIVE_*
# variables when any is set, else C = / and H = $HOME; 1 when LETTER names
# no drive. The one place of the drive-table rule: only what the
# environment hands the program counts.
__zera2_drive_root() {
    local __zera2_value
    if __zera2_exported "KIV_DRIVE_$1"; then
        case $__zera2_value in
            /*) __zera2_root=$__zera2_value; return 0 ;;
        esac
        return 1
    fi
    __zera2_has_drive_table && return 1
    __zera2_default_drive_root "$1"
}

# __zera2_exported NAME: 0 when the variable NAME is exported, its value
# then in __zera2_value; __zera2_has_drive_table: 0 when a KIV_DRIVE_*
# variable is. The only lines that differ between the two shells.
if [ -n "${ZSH_VERSION-}" ]; then
    __zera2_exported() {
        # shellcheck disable=SC2154,SC2296
        case ${parameters[$1]-} in
            *export*) __zera2_value=${(P)1}; return 0 ;;
        esac
        return 1
    }
    __zera2_has_drive_table() {
        local __zera2_each __zera2_value
        # shellcheck disable=SC2296,SC2066
        for __zera2_each in "${(@k)parameters[(I)KIV_DRIVE_[A-Z]]}"; do
            __zera2_exported "$__zera2_each" && return 0
        done
        return 1
    }
else
    __zera2_exported() {
        case ${!1@a} in
            *x*) __zera2_value=${!1}; return 0 ;;
        esac
        return 1
    }
    __zera2_has_drive_table() {
        local __zera2_each __zera2_value
        for __zera2_each in "${!KIV_DRIVE_@}"; do
            case $__zera2_each in KIV_DRIVE_[A-Z]) __zera2_exported "$__zera2_each" && return 0 ;; esac
        done
        return 1
    }
fi

# __zera2_load_drive_table: for a shell that has no drive table of its own,
# exports the one that the timed rebuild reads too: the KIV_DRIVE_X=/path
# lines of ~/.config/environment.d/zera2.conf, taken as data.
__zera2_load_drive_table() {
    local __zera2_line __zera2_table=${XDG_CONFIG_HOME:-${HOME-}/.config}/environment.d/zera2.conf
    ! __zera2_has_drive_table || return 0
    [ -r "$__zera2_table" ] || return 0
    while IFS= read -r __zera2_line || [ -n "$__zera2_line" ]; do
        # shellcheck disable=SC2163
        case $__zera2_line in
            KIV_DRIVE_[A-Z]=/*) builtin export "$__zera2_line" ;;
        esac
    done <"$__zera2_table"
}

# The table when no KIV_DRIVE_* variable is set: C = / and H = $HOME.
__zera2_default_drive_root() {
    case $1 in
        C) __zera2_root=/ ;;
        H)
            case ${HOME-} in
                /?*) __zera2_root=$HOME ;;
                *) return 1 ;;
            esac
            ;;
        *) return 1 ;;
    esac
}

__zera2_refuse() {
    builtin printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
}

# --- Completion: the ranked matches of the tree files, as drive paths -------

# __zera2_matches FRAGMENT: sets the array __zera2_found to what
# "zera2 -t FRAGMENT" lists, never waiting for a build and never for a word
# that is an option or a special target.
__zera2_matches() {
    __zera2_found=()
    case $1 in
        '' | -* | / | . | .. | /\?*) return 1 ;;
    esac
    local __zera2_line __zera2_count=
    while IFS= read -r __zera2_line; do
        if [ -z "$__zera2_count" ]; then
            __zera2_count=$__zera2_line
        else
            __zera2_found+=("$__zera2_line")
        fi
    done < <(ZERA2_WAIT=no command zera2 -t "$1" 2>/dev/null)
    [ ${#__zera2_found[@]} -gt 0 ]
}

if [ -n "${ZSH_VERSION-}" ]; then
    # Several matches are listed in their rank order (an unsorted group),
    # with the word left as typed: their common beginning ("C:/") would
    # replace it. One match replaces the word, quoted as the word was, with
    # a "/" and no blank after it, so that the next Tab descends into it.
    __zera2_complete_zsh() {
        emulate -L zsh
        local -a __zera2_found
        local __zera2_text
        # shellcheck disable=SC2153,SC2154,SC2296
        if [[ ${compstate[quote]} == "'" ]]; then
            __zera2_matches "$PREFIX$SUFFIX" || return 1
        else
            __zera2_matches "${(Q)PREFIX}${(Q)SUFFIX}" || return 1
        fi
        if (( ${#__zera2_found[@]} > 1 )); then
            compadd -U -V zera2 -d __zera2_found -- "${__zera2_found[@]}"
            # shellcheck disable=SC2034,SC2154
            compstate[insert]=''
        elif [[ -z ${compstate[quote]} ]]; then
            compadd -U -V zera2 -S / -- "${__zera2_found[@]}"
        else
            # Inside an open quote zsh would close it only before a blank.
            __zera2_quote_zsh "${__zera2_found[1]}/"
            compadd -U -Q -V zera2 -S '' -- "$__zera2_text"
        fi
    }
    # __zera2_quote_zsh TEXT: sets __zera2_text to TEXT written inside the
    # quote open at the word, then that quote closed unless it already is.
    __zera2_quote_zsh() {
        __zera2_text=$1
        # shellcheck disable=SC2154
        if [[ ${compstate[quote]} == "'" ]]; then
            __zera2_text=${__zera2_text//\'/\'\\\'\'}
        else
            __zera2_text=${__zera2_text//\\/\\\\}
            __zera2_text=${__zera2_text//\"/\\\"}
            __zera2_text=${__zera2_text//\$/\\\$}
            __zera2_text=${__zera2_text//\`/\\\`}
            __zera2_text=${__zera2_text//!/\\!}
        fi
        [[ -n $QISUFFIX ]] || __zera2_text+=${compstate[quote]}
    }
    # The older completion system, for shells that never ran compinit: the
    # same, but a second Tab goes through the matches when AUTO_MENU is set
    # (zsh's default), and several matches are given with the word as typed
    # among them (shown in the list of __zera2_compctl_list).
    __zera2_compctl() {
        emulate -L zsh
        local -a __zera2_found
        __zera2_listed=()
        __zera2_matches "$1$2" || return 0
        if (( ${#__zera2_found[@]} > 1 )); then
            __zera2_listed=("${__zera2_found[@]}")
            # shellcheck disable=SC2034
            reply=("$1$2" "${__zera2_found[@]}")
        else
            # shellcheck disable=SC2034
            reply=("${__zera2_found[1]}/")
        fi
    }
    __zera2_compctl_list() {
        # shellcheck disable=SC2034
        reply=("${__zera2_listed[@]}")
    }
    __zera2_compdef() {
        if (( ${+functions[compdef]} )); then
            compdef __zera2_complete_zsh kiv kpushd
            # shellcheck disable=SC2296
            precmd_functions=("${(@)precmd_functions:#__zera2_compdef}")
        fi
    }
    typeset -ga __zera2_listed
    compctl -U -V zera2 -S '' -K __zera2_compctl -y __zera2_compctl_list kiv kpushd
    # compinit may run after this file, as it often does in ~/.zshrc.
    __zera2_compdef
    # shellcheck disable=SC2296
    (( ${+functions[compdef]} )) || precmd_functions+=(__zera2_compdef)
elif [ -n "${BASH_VERSION-}" ]; then
    # Several matches are listed in their rank order, with the word left as
    # typed: their common beginning ("C:/") would replace it, so an empty
    # entry that shares no beginning stands last in the list. One match
    # replaces the word, as a drive path with a "/" and no blank after it,
    # quoted so that the shell reads it back as that path; the next Tab
    # descends into it.
    __zera2_complete_bash() {
        local __zera2_value __zera2_before __zera2_quote __zera2_match __zera2_letter
        local -a __zera2_found
        COMPREPLY=()
        __zera2_read_word "${COMP_LINE:0:COMP_POINT}" "${#2}" || return 0
        __zera2_matches "$__zera2_value" || return 0
        if [ ${#__zera2_found[@]} -gt 1 ]; then
            COMPREPLY=("${__zera2_found[@]}" '')
            return 0
        fi
        # Readline replaces only what follows a colon or an open quote: the
        # part before stays, a typed drive letter in its own case.
        __zera2_match=${__zera2_found[0]}/
        case $__zera2_before in
            '') ;;
            [A-Za-z]:*)
                __zera2_letter=${__zera2_before:0:1}
                [ "${__zera2_match:0:1}" = "${__zera2_letter^}" ] || return 0
                [ "${__zera2_match:1:${#__zera2_before}-1}" = "${__zera2_before:1}" ] || return 0
                ;;
            *) [ "${__zera2_match:0:${#__zera2_before}}" = "$__zera2_before" ] || return 0 ;;
        esac
        __zera2_quote_word "${__zera2_match:${#__zera2_before}}"
    }

    # __zera2_read_word LINE LENGTH: reads the last word of LINE as the shell
    # would, quotes and backslashes taken away: its value in __zera2_value;
    # the value of what stands before its last LENGTH characters (the part
    # that readline does not replace) in __zera2_before, and the quote open
    # there (', " or none) in __zera2_quote.
    __zera2_read_word() {
        local __zera2_line=$1 __zera2_at=0 __zera2_cut __zera2_char __zera2_open='' __zera2_start=0
        __zera2_value=''
        __zera2_before=''
        __zera2_quote=''
        __zera2_cut=$((${#__zera2_line} - $2))
        while [ "$__zera2_at" -lt "${#__zera2_line}" ]; do
            if [ "$__zera2_at" -eq "$__zera2_cut" ]; then
                __zera2_before=$__zera2_value
                __zera2_quote=$__zera2_open
            fi
            __zera2_char=${__zera2_line:__zera2_at:1}
            __zera2_at=$((__zera2_at + 1))
            case $__zera2_open:$__zera2_char in
                "':'") __zera2_open='' ;;
                "'":*) __zera2_value+=$__zera2_char ;;
                '":"') __zera2_open='' ;;
                \":\\)
                    __zera2_char=${__zera2_line:__zera2_at:1}
                    case $__zera2_char in
                        [\\\"\$\`]) __zera2_at=$((__zera2_at + 1)) ;;
                        *) __zera2_char=\\ ;;
                    esac
                    __zera2_value+=$__zera2_char
                    ;;
                '":'*) __zera2_value+=$__zera2_char ;;
                ":'" | ':"') __zera2_open=$__zera2_char ;;
                :\\)
                    __zera2_value+=${__zera2_line:__zera2_at:1}
                    __zera2_at=$((__zera2_at + 1))
                    ;;
                :[[:space:]\;\&\|\<\>\(\)])
                    __zera2_value=''
                    __zera2_start=$__zera2_at
                    ;;
                *) __zera2_value+=$__zera2_char ;;
            esac
        done
        if [ "$__zera2_at" -eq "$__zera2_cut" ]; then
            __zera2_before=$__zera2_value
            __zera2_quote=$__zera2_open
        fi
        # Readline's word lies inside the shell's.
        [ "$__zera2_cut" -ge "$__zera2_start" ]
    }

    # __zera2_quote_word TEXT: sets COMPREPLY to TEXT written for the quote
    # open where it goes in; readline closes an open quote after it.
    __zera2_quote_word() {
        local __zera2_text=$1
        case $__zera2_quote in
            "'") __zera2_text=${__zera2_text//\'/\'\\\'\'} ;;
            '"')
                __zera2_text=${__zera2_text//\\/\\\\}
                __zera2_text=${__zera2_text//\"/\\\"}
                __zera2_text=${__zera2_text//\$/\\\$}
                __zera2_text=${__zera2_text//\`/\\\`}
                # A "!" inside double quotes is a history expansion.
                __zera2_text=${__zera2_text//!/\"\\!\"}
                ;;
            *) builtin printf -v __zera2_text '%q' "$__zera2_text" ;;
        esac
        COMPREPLY=("$__zera2_text")
    }
    complete -o nosort -o nospace -F __zera2_complete_bash kiv kpushd
fi

__zera2_load_drive_table
