# zera2 shell functions for fish: kiv and kpushd, and their Tab completion
# from the tree files.
#
# Source this file from ~/.config/fish/config.fish. zera2 cannot change the
# directory of the shell that runs it: asked by these functions (ZERA2_SHELL
# names the shell), it resolves the chosen directory itself, from the drive
# table it reads from the environment and from its settings file on every
# run, and writes its host path, one line, into a private file; the
# functions read that line as data and change there with fish's own cd or
# pushd, so that cd -, prevd, nextd and dirh know the jump. Nothing in the
# file is ever run as shell code, and every message, hint and build report
# is the program's own.
#
# The sections, in the same order as in kiv.bash: the commands; the command
# file; and completion. Builtins are called as builtins where a function of
# the user's (an alias) could stand in their place.

# --- The commands -------------------------------------------------------------

function kiv --description 'Change to a directory chosen by zera2'
    __zera2_run cd $argv
end

function kpushd --description 'Push a directory chosen by zera2'
    __zera2_run push $argv
end

# __zera2_run cd|push [ARGUMENTS...]: runs zera2 with the shell's command
# file, then changes (cd or pushd) to the path it wrote there, if any (a
# listing, a build or a desktop object writes none); returns zera2's
# status. A jump is a handful of builtins around the one program: no
# command substitution and no pipeline.
function __zera2_run
    set -l change $argv[1]
    set -e argv[1]
    __zera2_ready_file; or return 1
    test "$change" = push; and set argv -p $argv
    # KIV_REFRESH=no, set in the shell, is the program's to read too.
    KIV_REFRESH=$KIV_REFRESH ZERA2_SHELL=fish command zera2 -o$__zera2_file $argv
    set -l code $status
    test $code -eq 0; or return $code
    set -l target
    builtin read -l target <$__zera2_file
    test -n "$target"; or return 0
    if not string match -q '/*' -- $target
        builtin printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
        return 1
    end
    if test "$change" = push
        pushd $target
    else
        cd $target
    end
end

# --- The command file ---------------------------------------------------------
#
# One private file per shell, made at the first jump, readable and writable
# by its user alone whatever the umask, and removed when the shell exits:
# fish keeps no open descriptor between commands. A jump starts zera2 and
# nothing else.

# __zera2_ready_file: makes sure that $__zera2_file is this shell's command
# file, emptied: made once, exclusively (never through a link another user
# planted), owned by this user.
function __zera2_ready_file
    if set -q __zera2_file; and test -f "$__zera2_file" -a -O "$__zera2_file" -a ! -L "$__zera2_file"
        builtin printf '' >$__zera2_file; and return 0
    end
    set -l folder /tmp
    set -q TMPDIR; and test -n "$TMPDIR"; and set folder $TMPDIR
    string match -q '/*' -- $folder; or set folder $PWD/$folder
    # The file keeps its name between jumps, and zera2 opens it by that
    # name: it goes only into a folder of this user's own, where no other
    # user can put a link or a file of theirs in its place; else into /tmp,
    # whose sticky bit keeps other users from doing so.
    set -l folders /tmp
    if test "$folder" != /tmp
        test -d $folder -a -O $folder; and set folders $folder /tmp
    end
    # The session's own folder in memory first, where writing the file
    # costs least: XDG_RUNTIME_DIR, when it is an absolute path to a
    # directory of this user's.
    if set -q XDG_RUNTIME_DIR; and string match -q '/*' -- "$XDG_RUNTIME_DIR"
        and test -d "$XDG_RUNTIME_DIR" -a -O "$XDG_RUNTIME_DIR"
        set folders $XDG_RUNTIME_DIR $folders
    end
    for place in $folders
        for try in 1 2 3 4 5 6 7 8
            set -l name $place/zera2.$fish_pid.(random).(random)
            test -e $name; or test -L $name; and continue
            # ">?" creates the file only where nothing stands; the umask of
            # the moment keeps it to its user.
            set -l mask $umask
            set -g umask 0077
            builtin printf '' >?$name 2>/dev/null
            set -l made $status
            set -g umask $mask
            test $made -eq 0; or continue
            if test -f $name; and not test -L $name; and test -O $name
                set -g __zera2_file $name
                return 0
            end
        end
    end
    builtin printf '%s\n' "zera2: no private command file can be made in $folder" >&2
    return 1
end

function __zera2_remove_file --on-event fish_exit
    set -q __zera2_file; and command rm -f -- $__zera2_file
end

# --- Completion: the ranked matches of the tree files, as host paths --------

# The matches of the word being completed, as "zera2 -t" lists them, never
# waiting for a build, and none for an option or a special target: host
# paths, as fish's own cd names them; drive paths after a typed drive
# letter and colon, which fish keeps the matches to. The word is taken as
# fish reads it (quotes and backslashes gone, an open quote too); fish
# quotes what it inserts. One match is given with a "/" after it, so that
# fish adds no blank and the next Tab descends into it; several are kept in
# their rank order.
function __zera2_complete
    set -l word (string unescape -- (commandline -ct))
    switch "$word"
        case '' '-*' / . .. '/\?*'
            return 0
    end
    set -l caller fish
    set -l letter (string match -r '^[A-Za-z](?=:)' -- $word)
    test -n "$letter"; and set caller ''
    set -l lines (ZERA2_SHELL=$caller ZERA2_WAIT=no command zera2 -t $word 2>/dev/null); or return 0
    set -e lines[1]
    # fish keeps the matches that hold the word's letters in order, case
    # and all: a drive letter is given as it was typed.
    if test -n "$letter"
        set lines (string replace -r -- '^'(string upper -- $letter)':' $letter: $lines)
    end
    if not set -q lines[2]
        set lines $lines/
    end
    printf '%s\n' $lines
end

complete -c kiv -f -k -a '(__zera2_complete)'
complete -c kpushd -f -k -a '(__zera2_complete)'
