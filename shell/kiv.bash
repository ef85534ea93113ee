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
# The sections, in the same order as in kiv.fish: the commands; the command
# file; the drive table as the program reads it; the hint after a failed
# search; then, here alone, the few lines that differ between bash and zsh;
# and completion.
#
# The functions run under the user's own shell options and aliases: each
# command runs in zsh's own emulation or with bash's nocasematch off, the
# shell's errexit never stops one half-way, nounset finds every variable
# set, and aliases are not expanded while this file is read (global aliases
# of zsh, such as H and G, included).
#
# A search that finds nothing, or a directory gone since the last build,
# makes zera2 rebuild the tree files it read, once, and search again
# (ZERA2_MISS=refresh, for that one call); KIV_REFRESH=no turns that off,
# and a miss then only names the age of the tree files (ZERA2_MISS=age).
# Completion never asks for either.

# Aliases are expanded as a command is read: off until the end of this file.
if \builtin test -n "${ZSH_VERSION-}"; then
    if [[ -o aliases ]]; then __zera2_aliases=on; else __zera2_aliases=off; fi
    \builtin setopt no_aliases
else
    if \builtin shopt -q expand_aliases; then __zera2_aliases=on; else __zera2_aliases=off; fi
    \builtin shopt -u expand_aliases
fi

# --- The commands -------------------------------------------------------------

kiv() {
    __zera2_guarded __zera2_run cd "$@"
}

kpushd() {
    __zera2_guarded __zera2_run push "$@"
}

# __zera2_run cd|push [ARGUMENTS...]: runs zera2 with the shell's command
# file and changes (cd or pushd) to the chosen directory; returns zera2's
# status. A jump is a handful of builtins around the one program.
__zera2_run() {
    local __zera2_change=$1 __zera2_status=0 __zera2_argument __zera2_miss=refresh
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
    case ${1-} in
        -[sS]*) if __zera2_builds_only "$@"; then
            __zera2_build "$@"
            return
        fi ;;
    esac
    # The file made when this file was read, emptied; else a new one.
    if ! { : >|"/dev/fd/${__zera2_fd:-none}"; } 2>/dev/null && ! __zera2_open_file; then
        builtin printf '%s\n' "zera2: no private command file can be made in ${TMPDIR:-/tmp}" >&2
        return 1
    fi
    [ "${KIV_REFRESH-}" != no ] || __zera2_miss=age
    if [ "$__zera2_change" = push ]; then
        ZERA2_MISS=$__zera2_miss command zera2 "-o/dev/fd/$__zera2_fd" -p "$@" || __zera2_status=$?
    else
        ZERA2_MISS=$__zera2_miss command zera2 "-o/dev/fd/$__zera2_fd" "$@" || __zera2_status=$?
    fi
    if [ "$__zera2_status" -eq 0 ]; then
        __zera2_enter "$__zera2_change" "/dev/fd/$__zera2_fd" || __zera2_status=1
    else
        __zera2_explain_missing "$@"
    fi
    return "$__zera2_status"
}

# __zera2_builds_only [ARGUMENTS...]: 0 when the arguments are -s options
# alone, each with drive letters or none.
__zera2_builds_only() {
    local __zera2_argument
    [ $# -gt 0 ] || return 1
    for __zera2_argument in "$@"; do
        case $__zera2_argument in
            -[sS]*[!A-Za-z]*) return 1 ;;
            -[sS]*) ;;
            *) return 1 ;;
        esac
    done
}

# __zera2_build -s[LETTERS]...: builds the tree file of each drive named (of
# the current drive when none is), one at a time, and says what each holds,
# as zera2-rebuild does; 0 when every build succeeded. The bare program
# returns 1 after a build without a search; "-t :" searches no drive.
__zera2_build() {
    local __zera2_argument __zera2_letters='' __zera2_letter __zera2_lower __zera2_root __zera2_said='' __zera2_count
    local __zera2_status=0
    for __zera2_argument in "$@"; do
        __zera2_letters=$__zera2_letters${__zera2_argument:2}
    done
    if [ -z "$__zera2_letters" ]; then
        __zera2_current_drive
        __zera2_letters=$__zera2_letter
    fi
    if [ -z "$__zera2_letters" ]; then
        command zera2 -s -t : >/dev/null
        return
    fi
    while [ -n "$__zera2_letters" ]; do
        __zera2_letter=${__zera2_letters:0:1}
        __zera2_letters=${__zera2_letters:1}
        __zera2_upper_letter
        case $__zera2_said in *"$__zera2_letter"*) continue ;; esac
        __zera2_said=$__zera2_said$__zera2_letter
        if command zera2 "-s$__zera2_lower" -t : >/dev/null && __zera2_drive_root "$__zera2_letter"; then
            # One line per directory after the header.
            __zera2_count=$(\command wc -l <"${__zera2_root%/}/DirTree.kiv")
            builtin printf '%s: %s directories\n' "$__zera2_letter" "$((__zera2_count - 1))"
        else
            __zera2_status=1
            __zera2_explain_table "$__zera2_letter" || :
        fi
    done
    return "$__zera2_status"
}

# __zera2_enter CHANGE FILE: parses FILE's two lines, "@X:" CR LF and
# '@cd "PATH"', and changes to PATH on drive X. An empty FILE changes
# nothing.
__zera2_enter() {
    local __zera2_text='' __zera2_first __zera2_second __zera2_path __zera2_root __zera2_target
    # The file holds no NUL: read stops at its end, with status 1.
    IFS= read -r -d '' __zera2_text <"$2" || :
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
    __zera2_physical_here
    __zera2_target=$__zera2_root
    __zera2_up=$__zera2_here
    case $__zera2_up in /*) ;; *) return 0 ;; esac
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

__zera2_refuse() {
    builtin printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
}

# --- The command file ---------------------------------------------------------
#
# One private file per shell, made when this file is read (again at a jump
# only if it was closed since), readable and writable by its user alone
# whatever the umask; its name is removed at once, so that only the shell's
# open descriptor keeps it (zera2 writes it as /dev/fd/N) and the kernel
# drops it when the shell ends. A jump then starts zera2 and nothing else.

# __zera2_open_file: opens a new command file for this shell as the
# descriptor __zera2_fd; 1 when none can be made. It is made in the
# session's own folder in memory (XDG_RUNTIME_DIR, when it is an absolute
# path to a directory of this user's), where writing it costs least, else
# in TMPDIR or /tmp.
__zera2_open_file() {
    local __zera2_folder=${TMPDIR:-/tmp}
    case ${XDG_RUNTIME_DIR-} in
        /*)
            if [ -d "$XDG_RUNTIME_DIR" ] && [ -O "$XDG_RUNTIME_DIR" ] && __zera2_open_file_in "$XDG_RUNTIME_DIR"
            then
                return 0
            fi
            ;;
    esac
    case $__zera2_folder in
        /*) ;;
        *) __zera2_folder=$PWD/$__zera2_folder ;;
    esac
    __zera2_open_file_in "$__zera2_folder"
}

# __zera2_open_file_in FOLDER: __zera2_open_file in FOLDER, an absolute
# path. The file is made where no other user's link or file can stand in
# for it (created exclusively, never through a link).
__zera2_open_file_in() {
    local __zera2_name __zera2_try
    for __zera2_try in 1 2 3 4 5 6 7 8; do
        __zera2_name=$1/zera2.$$.$RANDOM$RANDOM$__zera2_try
        if [ -e "$__zera2_name" ] || [ -L "$__zera2_name" ]; then
            continue
        fi
        __zera2_create "$__zera2_name" || continue
        if [ -f "/dev/fd/$__zera2_fd" ] && [ -O "/dev/fd/$__zera2_fd" ]; then
            __zera2_remove "$__zera2_name"
            return 0
        fi
        builtin exec {__zera2_fd}>&-
    done
    builtin unset __zera2_fd
    return 1
}

# --- The drive table, as the program reads it ---------------------------------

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

# __zera2_current_drive: sets __zera2_letter to the drive whose root holds
# the shell's directory most closely, as the program picks it.
__zera2_current_drive() {
    local __zera2_here __zera2_letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ __zera2_each __zera2_best=-1 __zera2_root
    __zera2_physical_here
    __zera2_letter=''
    while [ -n "$__zera2_letters" ]; do
        __zera2_each=${__zera2_letters:0:1}
        __zera2_letters=${__zera2_letters:1}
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

# __zera2_table_file: sets __zera2_table to the file of the drive table,
# ~/.config/environment.d/zera2.conf.
__zera2_table_file() {
    __zera2_table=${XDG_CONFIG_HOME:-${HOME-}/.config}/environment.d/zera2.conf
}

# __zera2_load_drive_table: exports the drive table and KIV_PRUNE from
# zera2.conf, which zera2-rebuild reads by the same rule. A variable set by
# hand wins over the file; for the drives, any KIV_DRIVE_* set by hand
# leaves all of the file's drive lines out. A variable that an earlier
# shell exported from the file (ZERA2_FROM_CONF holds those lines) and that
# still has that value is the file's, and gives way to the file as it is
# now: "exec $SHELL" after an edit sees the edit. The lines are data: only
# KIV_DRIVE_X=/path and KIV_PRUNE=... are taken.
__zera2_load_drive_table() {
    local __zera2_table __zera2_line __zera2_rest=${ZERA2_FROM_CONF-} __zera2_value __zera2_loaded=''
    local __zera2_drives=yes __zera2_prune=yes
    while [ -n "$__zera2_rest" ]; do
        __zera2_line=${__zera2_rest%%$'\n'*}
        __zera2_rest=${__zera2_rest#"$__zera2_line"}
        __zera2_rest=${__zera2_rest#$'\n'}
        case $__zera2_line in
            KIV_DRIVE_[A-Z]=* | KIV_PRUNE=*)
                if __zera2_exported "${__zera2_line%%=*}" && [ "$__zera2_value" = "${__zera2_line#*=}" ]; then
                    builtin unset "${__zera2_line%%=*}"
                fi
                ;;
        esac
    done
    builtin unset ZERA2_FROM_CONF
    __zera2_table_file
    [ -r "$__zera2_table" ] || return 0
    ! __zera2_has_drive_table || __zera2_drives=no
    ! __zera2_exported KIV_PRUNE || __zera2_prune=no
    while IFS= read -r __zera2_line || [ -n "$__zera2_line" ]; do
        case $__zera2_line in
            KIV_DRIVE_[A-Z]=/*) [ "$__zera2_drives" = yes ] || continue ;;
            KIV_PRUNE=*) [ "$__zera2_prune" = yes ] || continue ;;
            *) continue ;;
        esac
        # shellcheck disable=SC2163
        builtin export "$__zera2_line"
        __zera2_loaded=$__zera2_loaded${__zera2_loaded:+$'\n'}$__zera2_line
    done <"$__zera2_table"
    [ -z "$__zera2_loaded" ] || builtin export ZERA2_FROM_CONF="$__zera2_loaded"
}

# --- The hint after a failed search -------------------------------------------

# __zera2_explain_missing [ARGUMENTS...]: after a failed search, one line on
# standard error when the drive where it ended is not in the drive table,
# has no root, or has no tree file yet (then how to build it).
__zera2_explain_missing() {
    local __zera2_argument __zera2_fragment='' __zera2_letters __zera2_letter __zera2_lower __zera2_root __zera2_said=''
    for __zera2_argument in "$@"; do
        case $__zera2_argument in
            # A build reports for itself; a live scan reads no tree file;
            # help and desktop objects search nothing.
            -[sSnNhHwW?]* | /\?) return 0 ;;
            -?*) ;;
            *) [ -n "$__zera2_fragment" ] || __zera2_fragment=$__zera2_argument ;;
        esac
    done
    # A path typed as a path, and the special places, read no tree file:
    # zera2 said why they cannot be entered.
    case $__zera2_fragment in
        / | . | .. | ./* | ../*) return 0 ;;
        /*/*) [ ! -d "$__zera2_fragment" ] || return 0 ;;
    esac
    case ${__zera2_fragment%%:*} in
        "$__zera2_fragment" | *[!A-Za-z]*) __zera2_current_drive; __zera2_letters=$__zera2_letter${DOZA-} ;;
        *) __zera2_letters=${__zera2_fragment%%:*} ;;
    esac
    # The drives in the order searched: the search goes on past a drive only
    # when its tree file can be read.
    while [ -n "$__zera2_letters" ]; do
        __zera2_letter=${__zera2_letters:0:1}
        __zera2_letters=${__zera2_letters:1}
        __zera2_upper_letter || continue
        case $__zera2_said in *"$__zera2_letter"*) continue ;; esac
        __zera2_said=$__zera2_said$__zera2_letter
        ! __zera2_explain_table "$__zera2_letter" || return 0
        if [ -f "$__zera2_root/DirTree.kiv" ] && [ -r "$__zera2_root/DirTree.kiv" ]; then
            continue
        fi
        # A tree file that is there but cannot be read: zera2 said why.
        [ ! -e "$__zera2_root/DirTree.kiv" ] || return 0
        builtin printf 'zera2: %s:/DirTree.kiv is not built yet: "kiv -s%s" builds it (drive %s is %s)\n' \
            "$__zera2_letter" "$__zera2_lower" "$__zera2_letter" "${__zera2_root:-/}" >&2
        return 0
    done
}

# __zera2_explain_table LETTER: when drive LETTER is not in the drive table,
# or its root is not a directory, says so on standard error, naming the
# variable that sets it, and returns 0; else sets __zera2_root to the root
# without its last slash, and returns 1.
__zera2_explain_table() {
    local __zera2_table __zera2_own=no
    if __zera2_drive_root "$1"; then
        __zera2_root=${__zera2_root%/}
        [ ! -d "${__zera2_root:-/}" ] || return 1
        builtin printf 'zera2: drive %s is %s, which is not a directory (KIV_DRIVE_%s sets it)\n' \
            "$1" "${__zera2_root:-/}" "$1" >&2
        return 0
    fi
    # A drive table of the shell's own, not from the file: the file is not read.
    ! __zera2_has_drive_table || __zera2_own=yes
    case $__zera2_own:${ZERA2_FROM_CONF-} in
        yes:*KIV_DRIVE_*) ;;
        yes:*)
            builtin printf 'zera2: drive %s is not in the drive table: export KIV_DRIVE_%s=/path adds it\n' \
                "$1" "$1" >&2
            return 0
            ;;
    esac
    __zera2_table_file
        case $__zera2_table in
            "${HOME:-//}"/*) __zera2_table=\~${__zera2_table#"$HOME"} ;;
        esac
    builtin printf 'zera2: drive %s is not in the drive table: the line KIV_DRIVE_%s=/path in %s adds it\n' \
        "$1" "$1" "$__zera2_table" >&2
}

# --- What differs between bash and zsh ----------------------------------------
#
# __zera2_guarded COMMAND...: runs COMMAND under options of this file's own
# (zsh's emulation; bash without nocasematch, which would let [A-Z] match a
# lower-case letter), never stopped half-way by the shell's errexit, and
# gives its status.
# __zera2_physical_here: sets __zera2_here to the shell's directory
# without links. (bash expands aliases in a command substitution as it runs
# it: the words there are quoted.)
# __zera2_create NAME: opens NAME as the descriptor __zera2_fd, made
# exclusively, never through a link, readable and writable by its user
# alone; __zera2_remove NAME removes the name, without a program where the
# shell has a builtin for it.
# __zera2_exported NAME: 0 when the variable NAME is exported, its value
# then in __zera2_value; __zera2_has_drive_table: 0 when a KIV_DRIVE_*
# variable is.
if [ -n "${ZSH_VERSION-}" ]; then
    __zera2_guarded() {
        emulate -L zsh
        local __zera2_status=0
        "$@" || __zera2_status=$?
        return "$__zera2_status"
    }
    __zera2_physical_here() {
        # shellcheck disable=SC2296
        __zera2_here=${PWD:A}
    }
    __zera2_create() {
        builtin zmodload -F zsh/system b:sysopen 2>/dev/null
        sysopen -w -o creat,excl,nofollow -m 600 -u __zera2_fd "$1" 2>/dev/null
    }
    __zera2_remove() {
        if builtin zmodload -F zsh/files b:zf_rm 2>/dev/null; then
            zf_rm -f -- "$1"
        else
            command rm -f -- "$1"
        fi
    }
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
    __zera2_guarded() {
        local __zera2_status=0
        if builtin shopt -q nocasematch; then
            builtin shopt -u nocasematch
            "$@" || __zera2_status=$?
            builtin shopt -s nocasematch
        else
            "$@" || __zera2_status=$?
        fi
        return "$__zera2_status"
    }
    __zera2_physical_here() {
        __zera2_here=$(\builtin pwd -P)
    }
    __zera2_create() {
        local - __zera2_mask __zera2_made=0
        # With noclobber the file is created exclusively, never through a
        # link; "command" keeps a failed open from ending the shell.
        set -o noclobber
        __zera2_mask=$(\builtin umask)
        builtin umask 077
        { command exec {__zera2_fd}>"$1"; } 2>/dev/null || __zera2_made=1
        builtin umask "$__zera2_mask"
        return "$__zera2_made"
    }
    __zera2_remove() {
        command rm -f -- "$1"
    }
    __zera2_exported() {
        [ -n "${!1+set}" ] || return 1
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

# Read once: the drive table, and the command file that every jump reuses.
__zera2_guarded __zera2_load_drive_table
{ : >|"/dev/fd/${__zera2_fd:-none}"; } 2>/dev/null || __zera2_guarded __zera2_open_file || :
if [ "$__zera2_aliases" = on ] && [ -n "${ZSH_VERSION-}" ]; then
    builtin setopt aliases
elif [ "$__zera2_aliases" = on ]; then
    builtin shopt -s expand_aliases
fi
\builtin unset __zera2_aliases
