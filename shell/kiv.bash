# zera2 shell functions for bash and zsh: kiv and kpushd, and their Tab
# completion from the tree files.
#
# Source this file from ~/.bashrc or ~/.zshrc. zera2 cannot change the
# directory of the shell that runs it: asked by these functions (ZERA2_SHELL
# names the shell), it resolves the chosen directory itself, from the drive
# table it reads from the environment and from its settings file on every
# run, and writes its host path, one line, into a private file; the
# functions read that line as data and change there. Nothing in the file is
# ever run as shell code, and every message, hint and build report is the
# program's own.
#
# The sections, in the same order as in kiv.fish: the commands; the command
# file; then, here alone, the few lines that differ between bash and zsh;
# and completion.
#
# The functions run under the user's own shell options and aliases: the
# shell's errexit never stops one half-way, nounset finds every variable
# set, aliases are not expanded while this file is read (global aliases of
# zsh, such as H and G, included), and the program's answer is read by the
# builtin read, past a function of the user's of that name. ("command" stays
# bare: bash's errexit ends the shell on a failure under "builtin command",
# whatever follows it.)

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
    __zera2_run cd "$@"
}

kpushd() {
    __zera2_run push "$@"
}

# __zera2_run cd|push [ARGUMENTS...]: runs zera2 with the shell's command
# file, then changes (cd or pushd) to the path it wrote there, if any (a
# listing, a build or a desktop object writes none); returns zera2's
# status. A jump is a handful of builtins around the one program.
__zera2_run() {
    local __zera2_change=$1 __zera2_status=0 __zera2_path=''
    shift
    # The file made when this file was read, emptied; else a new one.
    if ! { __zera2_held && : >|"/dev/fd/$__zera2_fd"; } 2>/dev/null && ! __zera2_guarded __zera2_open_file; then
        builtin printf '%s\n' "zera2: no private command file can be made in ${TMPDIR:-/tmp}" >&2
        return 1
    fi
    [ "$__zera2_change" != push ] || set -- -p "$@"
    # KIV_REFRESH=no, set in the shell, is the program's to read too.
    KIV_REFRESH=${KIV_REFRESH-} ZERA2_SHELL=${ZSH_VERSION:+zsh}${BASH_VERSION:+bash} \
        command zera2 "-o/dev/fd/$__zera2_fd" "$@" || __zera2_status=$?
    [ "$__zera2_status" -eq 0 ] || return "$__zera2_status"
    IFS= builtin read -r __zera2_path <"/dev/fd/$__zera2_fd" || :
    case $__zera2_path in
        '') return 0 ;;
        /*) ;;
        *)
            builtin printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
            return 1
            ;;
    esac
    if [ "$__zera2_change" = push ]; then
        builtin pushd "$__zera2_path" || return
    else
        builtin cd -- "$__zera2_path" || return
    fi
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
# for it (created exclusively, never through a link). The descriptor kept
# is open for reading alone: every program the shell starts inherits it,
# and one that runs as another user (through su or setpriv) could write a
# directory of its choice into the file while a jump runs. zera2 and the
# shell open the file anew through /dev/fd/N, as its owner. A second
# descriptor, __zera2_twin, tells that __zera2_fd is still the command
# file: a number the shell gave it may be given to a file of the user's
# later ("exec 10>>log"), which a jump would otherwise empty and write.
__zera2_open_file_in() {
    local __zera2_name __zera2_try __zera2_written
    for __zera2_try in 1 2 3 4 5 6 7 8; do
        __zera2_name=$1/zera2.$$.$RANDOM$RANDOM$__zera2_try
        if [ -e "$__zera2_name" ] || [ -L "$__zera2_name" ]; then
            continue
        fi
        __zera2_create "$__zera2_name" || continue
        __zera2_written=$__zera2_fd
        __zera2_twin=$__zera2_fd
        if __zera2_reopen "$__zera2_name"; then
            __zera2_twin=$__zera2_fd
            __zera2_reopen "$__zera2_name" || __zera2_fd=$__zera2_written
        fi
        if [ "$__zera2_twin" != "$__zera2_written" ] && [ "$__zera2_fd" != "$__zera2_written" ] &&
            [ "/dev/fd/$__zera2_fd" -ef "/dev/fd/$__zera2_written" ] && __zera2_held &&
            [ -O "/dev/fd/$__zera2_fd" ]; then
            __zera2_close "$__zera2_written"
            __zera2_remove "$__zera2_name"
            return 0
        fi
        [ "$__zera2_fd" = "$__zera2_written" ] || __zera2_close "$__zera2_fd"
        [ "$__zera2_twin" = "$__zera2_written" ] || __zera2_close "$__zera2_twin"
        __zera2_close "$__zera2_written"
    done
    builtin unset __zera2_fd __zera2_twin
    return 1
}

# __zera2_held: whether __zera2_fd is still this shell's command file, a
# regular file that __zera2_twin is open on too (zsh's -ef holds for two
# missing files). Its status alone, under the user's errexit too.
__zera2_held() {
    [ -f "/dev/fd/${__zera2_fd:-none}" ] && [ "/dev/fd/$__zera2_fd" -ef "/dev/fd/${__zera2_twin:-none}" ] || return
}

# --- What differs between bash and zsh ----------------------------------------
#
# __zera2_guarded COMMAND...: runs COMMAND under options of this file's own
# (zsh's emulation; bash without nocasematch, which would let [A-Z] match a
# lower-case letter), never stopped half-way by the shell's errexit, and
# gives its status.
# __zera2_create NAME: opens NAME as the descriptor __zera2_fd, made
# exclusively, never through a link, readable and writable by its user
# alone; __zera2_reopen NAME opens NAME again, for reading alone, as the
# descriptor __zera2_fd; __zera2_close N closes the descriptor N (bash
# undoes what a redirection of "builtin exec" does as the builtin ends);
# __zera2_remove NAME removes the name, without a program where the shell
# has a builtin for it.
if [ -n "${ZSH_VERSION-}" ]; then
    __zera2_guarded() {
        emulate -L zsh
        local __zera2_status=0
        "$@" || __zera2_status=$?
        return "$__zera2_status"
    }
    __zera2_create() {
        builtin zmodload -F zsh/system b:sysopen 2>/dev/null
        sysopen -w -o creat,excl,nofollow -m 600 -u __zera2_fd "$1" 2>/dev/null
    }
    __zera2_reopen() {
        sysopen -r -o nofollow -u __zera2_fd "$1" 2>/dev/null
    }
    __zera2_close() {
        local __zera2_closed=$1
        builtin exec {__zera2_closed}>&-
    }
    __zera2_remove() {
        if builtin zmodload -F zsh/files b:zf_rm 2>/dev/null; then
            zf_rm -f -- "$1"
        else
            command rm -f -- "$1"
        fi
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
    __zera2_reopen() {
        { command exec {__zera2_fd}<"$1"; } 2>/dev/null
    }
    __zera2_close() {
        local __zera2_closed=$1
        command exec {__zera2_closed}>&-
    }
    __zera2_remove() {
        command rm -f -- "$1"
    }
fi

# --- Completion: the ranked matches of the tree files, as host paths --------

# __zera2_matches FRAGMENT [SHELL]: sets the array __zera2_found to what
# "zera2 -t FRAGMENT" lists, never waiting for a build and never for a word
# that is an option or a special target: host paths, as the shell's own
# cd names them, where SHELL names the shell; drive paths where it is
# empty (readline replaces only what follows a drive letter's colon).
__zera2_matches() {
    __zera2_found=()
    case $1 in
        '' | -* | / | . | .. | /\?*) return 1 ;;
    esac
    local __zera2_line __zera2_count=
    while IFS= builtin read -r __zera2_line; do
        if [ -z "$__zera2_count" ]; then
            __zera2_count=$__zera2_line
        else
            __zera2_found+=("$__zera2_line")
        fi
    done < <(ZERA2_SHELL=${2-${ZSH_VERSION:+zsh}${BASH_VERSION:+bash}} ZERA2_WAIT=no command zera2 -t "$1" 2>/dev/null)
    [ ${#__zera2_found[@]} -gt 0 ]
}

if [ -n "${ZSH_VERSION-}" ]; then
    # Several matches are listed in their rank order (an unsorted group),
    # with the word left as typed: their common beginning (a drive's root) would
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
            # zsh's own quoting leaves bare the 0x5C that ends a character
            # of Shift_JIS, GBK or Big5, which its parser then reads as a
            # backslash: such a path goes inside single quotes.
            if __zera2_holds_backslash "${__zera2_found[1]}"; then
                # shellcheck disable=SC2296
                compadd -U -Q -V zera2 -S / -- "${(qq)__zera2_found[1]}"
            else
                compadd -U -V zera2 -S / -- "${__zera2_found[@]}"
            fi
        else
            # Inside an open quote zsh would close it only before a blank.
            __zera2_quote_zsh "${__zera2_found[1]}/"
            compadd -U -Q -V zera2 -S '' -- "$__zera2_text"
        fi
    }
    # __zera2_holds_backslash TEXT: whether a byte of TEXT is 0x5C, the
    # second byte of a double-byte character included.
    __zera2_holds_backslash() {
        setopt local_options no_multibyte
        [[ $1 == *\\* ]]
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
    # among them (shown in the list of __zera2_compctl_list). Two sets of
    # flags are tried in turn: the first, which zsh does not quote, takes
    # one match that holds a 0x5C byte, inside single quotes; the second
    # every other answer, from the matches the first one found.
    __zera2_compctl_quoted() {
        emulate -L zsh
        local -a __zera2_found
        reply=()
        __zera2_matches "$1$2"
        __zera2_kept=("$1$2" "${__zera2_found[@]}")
        if (( ${#__zera2_found[@]} == 1 )) && __zera2_holds_backslash "${__zera2_found[1]}"; then
            # shellcheck disable=SC2034,SC2296
            reply=("${(qq)__zera2_found[1]}/")
        fi
    }
    __zera2_compctl() {
        emulate -L zsh
        local -a __zera2_found
        __zera2_listed=()
        if [[ ${__zera2_kept[1]-} == "$1$2" ]]; then
            # shellcheck disable=SC2296
            __zera2_found=("${(@)__zera2_kept[2,-1]}")
        else
            __zera2_matches "$1$2"
        fi
        __zera2_kept=()
        if (( ${#__zera2_found[@]} > 1 )); then
            __zera2_listed=("${__zera2_found[@]}")
            # shellcheck disable=SC2034
            reply=("$1$2" "${__zera2_found[@]}")
        elif (( ${#__zera2_found[@]} == 1 )); then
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
    typeset -ga __zera2_listed __zera2_kept
    compctl -U -Q -V zera2 -S '' -K __zera2_compctl_quoted + \
        -U -V zera2 -S '' -K __zera2_compctl -y __zera2_compctl_list kiv kpushd
    # compinit may run after this file, as it often does in ~/.zshrc.
    __zera2_compdef
    # shellcheck disable=SC2296
    (( ${+functions[compdef]} )) || precmd_functions+=(__zera2_compdef)
elif [ -n "${BASH_VERSION-}" ]; then
    # Several matches are listed in their rank order, with the word left as
    # typed: their common beginning (a drive's root) would replace it, so an
    # empty entry that shares no beginning stands last in the list. One
    # match replaces the word, as a host path (a drive path after a typed
    # drive letter, which readline keeps) with a "/" and no blank after it,
    # quoted so that the shell reads it back as that path; the next Tab
    # descends into it.
    __zera2_complete_bash() {
        local __zera2_value __zera2_before __zera2_quote __zera2_match __zera2_letter
        local -a __zera2_found
        COMPREPLY=()
        __zera2_read_word "${COMP_LINE:0:COMP_POINT}" "${#2}" || return 0
        case $__zera2_before in
            [A-Za-z]*:*) __zera2_matches "$__zera2_value" '' || return 0 ;;
            *) __zera2_matches "$__zera2_value" || return 0 ;;
        esac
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

# Read once: the command file that every jump reuses.
{ __zera2_held && : >|"/dev/fd/$__zera2_fd"; } 2>/dev/null || __zera2_guarded __zera2_open_file || :
if [ "$__zera2_aliases" = on ] && [ -n "${ZSH_VERSION-}" ]; then
    builtin setopt aliases
elif [ "$__zera2_aliases" = on ]; then
    builtin shopt -s expand_aliases
fi
\builtin unset __zera2_aliases
