# zera2 shell functions for fish: kiv and kpushd, and their Tab completion
# from the tree files.
#
# Source this file from ~/.config/fish/config.fish. zera2 cannot change the
# directory of the shell that runs it, so it writes two commands into a file
# ("@X:" and '@cd "\PATH"'); these functions read that file as data, map
# drive X to its host root with the same table as the program (KIV_DRIVE_*,
# else C = / and H = $HOME), and change there with fish's own cd or pushd,
# so that cd -, prevd, nextd and dirh know the jump. Nothing in the file is
# ever run as shell code, and no directory is entered but the chosen one.
#
# The sections, in the same order as in kiv.bash: the commands; the command
# file; the drive table as the program reads it; the hint after a failed
# search; and completion. Builtins are called as builtins where a function
# of the user's (an alias) could stand in their place.
#
# A search that finds nothing, or a directory gone since the last build,
# makes zera2 rebuild the tree files it read, once, and search again
# (ZERA2_MISS=refresh, for that one call); KIV_REFRESH=no turns that off,
# and a miss then only names the age of the tree files (ZERA2_MISS=age).
# Completion never asks for either.

# --- The commands -------------------------------------------------------------

function kiv --description 'Change to a directory chosen by zera2'
    __zera2_run cd $argv
end

function kpushd --description 'Push a directory chosen by zera2'
    __zera2_run push $argv
end

# __zera2_run cd|push [ARGUMENTS...]: runs zera2 with the shell's command
# file and changes (cd or pushd) to the chosen directory; returns zera2's
# status. A jump is a handful of builtins around the one program: no
# command substitution and no pipeline on the common path.
function __zera2_run
    set -l change $argv[1]
    set -e argv[1]
    if contains -- --help $argv
        if test "$change" = push
            command zera2 -h -p
        else
            command zera2 -h
        end
        builtin printf '%s\n' "See 'man zera2' for the options, the drives and the menu keys."
        return 0
    end
    if contains -- --version $argv
        builtin printf '%s\n' 'zera2 @ZERA2_VERSION@'
        return 0
    end
    # A whole drive path, as completion writes it, is entered as it is.
    if set -q argv[1]; and not set -q argv[2]; and __zera2_enter_drive_path $change $argv[1]
        return 0
    end
    if __zera2_builds_only $argv
        __zera2_build $argv
        return
    end
    __zera2_ready_file; or return 1
    set -l miss refresh
    test "$KIV_REFRESH" = no; and set miss age
    if test "$change" = push
        ZERA2_MISS=$miss command zera2 -o$__zera2_file -p $argv
    else
        ZERA2_MISS=$miss command zera2 -o$__zera2_file $argv
    end
    set -l code $status
    if test $code -eq 0
        __zera2_enter $change $__zera2_file; or set code 1
    else
        __zera2_explain_missing $argv
    end
    return $code
end

# __zera2_builds_only [ARGUMENTS...]: 0 when the arguments are -s options
# alone, each with drive letters or none.
function __zera2_builds_only
    set -q argv[1]; or return 1
    for argument in $argv
        string match -q -r '^-[sS][A-Za-z]*$' -- $argument; or return 1
    end
end

# __zera2_build -s[LETTERS]...: builds the tree file of each drive named (of
# the current drive when none is), one at a time, and says what each holds,
# as zera2-rebuild does; 0 when every build succeeded. The bare program
# returns 1 after a build without a search; "-t :" searches no drive.
function __zera2_build
    set -l letters (string sub -s 3 -- $argv | string split -n '')
    set -q letters[1]; or set letters (__zera2_current_drive)
    if not set -q letters[1]
        command zera2 -s -t : >/dev/null
        return
    end
    set -l code 0
    set -l said
    for letter in (string upper -- $letters)
        contains -- $letter $said; and continue
        set -a said $letter
        if command zera2 -s(string lower -- $letter) -t : >/dev/null; and __zera2_drive_root $letter
            # One line per directory after the header.
            set -l lines (command wc -l <$__zera2_root/DirTree.kiv)
            builtin printf '%s: %s directories\n' $letter (math $lines - 1)
        else
            set code 1
            __zera2_explain_table $letter
        end
    end
    return $code
end

# __zera2_enter CHANGE FILE: parses FILE's two lines, "@X:" CR LF and
# '@cd "PATH"', and changes to PATH on drive X. An empty FILE changes
# nothing.
function __zera2_enter
    set -l text
    read -z -l text <$argv[2]
    test -n "$text"; or return 0
    # The second line has no line end of its own: a carriage return in it
    # belongs to the name.
    set -l letter
    set -l path
    if not string match -q -r '^@(?<letter>[A-Z]):\r\n@cd "(?<path>[^\n]*)"\z' -- $text
        or not __zera2_drive_root $letter
        __zera2_refuse
        return 1
    end
    set path (string replace -a '\\' / -- $path)
    set -l target
    if string match -q '/*' -- $path
        # From the drive's root; "/" alone is the root itself.
        set target $__zera2_root$path
    else
        # "." and "..": from the shell's place on that drive, which is where
        # it stands (without links) when that lies inside the drive's root.
        set -l here (builtin pwd -P)
        set -l canonical (path resolve -- $__zera2_root/ | string replace -r '/$' '')
        set -l place $canonical
        set -l length (string length -- "$canonical/")
        if test (string sub -l $length -- "$here/") = "$canonical/"
            set place (string replace -r '/$' '' -- $here)
        end
        set target $place/$path
    end
    test -n "$target"; or set target /
    __zera2_change $argv[1] $target
end

# __zera2_enter_drive_path CHANGE X:/PATH: changes to the directory that the
# drive path names, when it is one; 1 when it is not.
function __zera2_enter_drive_path
    set -l letter
    set -l path
    string match -q -r '^(?<letter>[A-Za-z]):(?<path>/.*)' -- $argv[2]; or return 1
    __zera2_drive_root (string upper -- $letter); or return 1
    test -d "$__zera2_root$path"; or return 1
    __zera2_change $argv[1] $__zera2_root$path
end

function __zera2_change
    if test "$argv[1]" = push
        pushd $argv[2]
    else
        cd $argv[2]
    end
end

function __zera2_refuse
    builtin printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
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
    # The session's own folder in memory first, where writing the file
    # costs least: XDG_RUNTIME_DIR, when it is an absolute path to a
    # directory of this user's.
    set -l folders $folder
    if set -q XDG_RUNTIME_DIR; and string match -q '/*' -- "$XDG_RUNTIME_DIR"
        and test -d "$XDG_RUNTIME_DIR" -a -O "$XDG_RUNTIME_DIR"
        set folders $XDG_RUNTIME_DIR $folder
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

# --- The drive table, as the program reads it ---------------------------------

# __zera2_drive_root LETTER: sets __zera2_root to the host root of drive
# LETTER as the program's drive table has it, without its last slash (the
# empty string for /): the exported KIV_DRIVE_* variables when any is set,
# else C = / and H = $HOME; 1 when LETTER names no drive. The one place of
# the drive-table rule: only what the environment hands the program counts.
function __zera2_drive_root
    set -g __zera2_root
    set -l name KIV_DRIVE_$argv[1]
    if set -qx $name
        string match -q '/*' -- "$$name"; or return 1
        set __zera2_root $$name
    else if __zera2_has_drive_table
        # Some other drive is mapped, and this one is not.
        return 1
    else if test "$argv[1]" = C
        set __zera2_root /
    else if test "$argv[1]" = H; and string match -q -r '^/.' -- "$HOME"
        set __zera2_root $HOME
    else
        return 1
    end
    if string match -q -- '*/' $__zera2_root
        set __zera2_root (string replace -r '/+$' '' -- $__zera2_root)
    end
end

# __zera2_has_drive_table: 0 when a KIV_DRIVE_* variable is exported.
function __zera2_has_drive_table
    set -qx KIV_DRIVE_{A,B,C,D,E,F,G,H,I,J,K,L,M,N,O,P,Q,R,S,T,U,V,W,X,Y,Z}
    test $status -lt 26
end

# __zera2_current_drive: prints the drive whose root holds the shell's
# directory most closely, as the program picks it.
function __zera2_current_drive
    set -l here (builtin pwd -P)
    set -l best -1
    set -l found
    for letter in (string split '' ABCDEFGHIJKLMNOPQRSTUVWXYZ)
        __zera2_drive_root $letter; or continue
        set -l length (string length -- "$__zera2_root")
        if test $length -gt $best
            and test (string sub -l (math $length + 1) -- "$here/") = "$__zera2_root/"
            set best $length
            set found $letter
        end
    end
    builtin printf '%s\n' $found
end

# __zera2_table_file: prints the file of the drive table,
# ~/.config/environment.d/zera2.conf.
function __zera2_table_file
    set -l config $HOME/.config
    set -q XDG_CONFIG_HOME; and test -n "$XDG_CONFIG_HOME"; and set config $XDG_CONFIG_HOME
    builtin printf '%s\n' $config/environment.d/zera2.conf
end

# __zera2_load_drive_table: exports the drive table and KIV_PRUNE from
# zera2.conf, which zera2-rebuild reads by the same rule. A variable set by
# hand wins over the file; for the drives, any KIV_DRIVE_* set by hand
# leaves all of the file's drive lines out. A variable that an earlier
# shell exported from the file (ZERA2_FROM_CONF holds those lines) and that
# still has that value is the file's, and gives way to the file as it is
# now: "exec fish" after an edit sees the edit. The lines are data: only
# KIV_DRIVE_X=/path and KIV_PRUNE=... are taken.
function __zera2_load_drive_table
    for line in (string split \n -- "$ZERA2_FROM_CONF")
        set -l parts (string split -m 1 = -- $line)
        string match -q -r '^(KIV_DRIVE_[A-Z]|KIV_PRUNE)$' -- $parts[1]; or continue
        if set -qx $parts[1]; and test "$$parts[1]" = "$parts[2]"
            set -e $parts[1]
        end
    end
    set -e ZERA2_FROM_CONF
    set -l table (__zera2_table_file)
    test -r $table; or return 0
    set -l drives yes
    __zera2_has_drive_table; and set drives no
    set -l prune yes
    set -qx KIV_PRUNE; and set prune no
    set -l loaded
    while read -l line
        if string match -q -r '^KIV_DRIVE_[A-Z]=/' -- $line
            test $drives = yes; or continue
        else if string match -q 'KIV_PRUNE=*' -- $line
            test $prune = yes; or continue
        else
            continue
        end
        set -l parts (string split -m 1 = -- $line)
        set -gx $parts[1] $parts[2]
        set -a loaded $line
    end <$table
    set -q loaded[1]; and set -gx ZERA2_FROM_CONF (string join \n -- $loaded | string collect)
end

# --- The hint after a failed search -------------------------------------------

# __zera2_explain_missing [ARGUMENTS...]: after a failed search, one line on
# standard error when the drive where it ended is not in the drive table,
# has no root, or has no tree file yet (then how to build it).
function __zera2_explain_missing
    set -l fragment
    for argument in $argv
        # A build reports for itself; a live scan reads no tree file; help
        # and desktop objects search nothing.
        string match -q -r '^(-[sSnNhHwW?]|/\?$)' -- $argument; and return 0
        string match -q -r '^-.' -- $argument; and continue
        set -q fragment[1]; or set fragment $argument
    end
    # A path typed as a path, and the special places, read no tree file:
    # zera2 said why they cannot be entered.
    string match -q -r '^(/|\.|\.\.|\.\.?/.*)$' -- "$fragment"; and return 0
    string match -q -r '^/[^/]+/.' -- "$fragment"; and test -d "$fragment"; and return 0
    set -l letters (string match -r -g '^([A-Za-z]*):' -- $fragment)
    if not set -q letters[1]
        set letters (__zera2_current_drive) (string split '' -- "$DOZA")
    else
        set letters (string split '' -- $letters)
    end
    # The drives in the order searched: the search goes on past a drive only
    # when its tree file can be read.
    set -l said
    for letter in (string upper -- $letters)
        string match -q -r '^[A-Z]$' -- $letter; or continue
        contains -- $letter $said; and continue
        set -a said $letter
        __zera2_explain_table $letter; and return 0
        set -l file $__zera2_root/DirTree.kiv
        test -f $file -a -r $file; and continue
        # A tree file that is there but cannot be read: zera2 said why.
        test -e $file; and return 0
        set -l root $__zera2_root
        test -n "$root"; or set root /
        builtin printf 'zera2: %s:/DirTree.kiv is not built yet: "kiv -s%s" builds it (drive %s is %s)\n' \
            $letter (string lower -- $letter) $letter $root >&2
        return 0
    end
end

# __zera2_explain_table LETTER: when drive LETTER is not in the drive table,
# or its root is not a directory, says so on standard error, naming the
# variable that sets it, and returns 0; else leaves its root in
# __zera2_root, and returns 1.
function __zera2_explain_table
    set -l letter $argv[1]
    if __zera2_drive_root $letter
        set -l root $__zera2_root
        test -n "$root"; or set root /
        test -d $root; and return 1
        builtin printf 'zera2: drive %s is %s, which is not a directory (KIV_DRIVE_%s sets it)\n' \
            $letter $root $letter >&2
        return 0
    end
    # A drive table of the shell's own, not from the file: the file is not read.
    if __zera2_has_drive_table; and not string match -q '*KIV_DRIVE_*' -- "$ZERA2_FROM_CONF"
        builtin printf 'zera2: drive %s is not in the drive table: set -gx KIV_DRIVE_%s /path adds it\n' \
            $letter $letter >&2
        return 0
    end
    set -l table (__zera2_table_file)
    if string match -q -r '^/.' -- "$HOME"; and string match -q -- "$HOME/*" $table
        set table "~"(string sub -s (math (string length -- "$HOME") + 1) -- $table)
    end
    builtin printf 'zera2: drive %s is not in the drive table: the line KIV_DRIVE_%s=/path in %s adds it\n' \
        $letter $letter $table >&2
end

# --- Completion: the ranked matches of the tree files, as drive paths -------

# The matches of the word being completed, as "zera2 -t" lists them, never
# waiting for a build, and none for an option or a special target. The word
# is taken as fish reads it (quotes and backslashes gone, an open quote
# too); fish quotes what it inserts. One match is given with a "/" after
# it, so that fish adds no blank and the next Tab descends into it; several
# are kept in their rank order.
function __zera2_complete
    set -l word (string unescape -- (commandline -ct))
    switch "$word"
        case '' '-*' / . .. '/\?*'
            return 0
    end
    set -l lines (ZERA2_WAIT=no command zera2 -t $word 2>/dev/null); or return 0
    set -e lines[1]
    # fish keeps the matches that hold the word's letters in order, case
    # and all: a drive letter is given as it was typed.
    set -l letter (string match -r '^[A-Za-z](?=:)' -- $word)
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

# Read once: the drive table.
__zera2_load_drive_table
