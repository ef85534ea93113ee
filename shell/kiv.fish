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
# A search that finds nothing, or a directory gone since the last build,
# makes zera2 rebuild the tree files it read, once, and search again
# (ZERA2_MISS=refresh, for that one call); KIV_REFRESH=no turns that off,
# and a miss then only names the age of the tree files (ZERA2_MISS=age).
# Completion never asks for either.
#
# A jump starts zera2 and nothing else: the command file is one private
# file per shell, made once and removed when the shell exits.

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
        printf '%s\n' "See 'man zera2' for the options, the drives and the menu keys."
        return 0
    end
    if contains -- --version $argv
        printf '%s\n' 'zera2 @ZERA2_VERSION@'
        return 0
    end
    # A whole drive path, as completion writes it, is entered as it is.
    if set -q argv[1]; and not set -q argv[2]; and __zera2_enter_drive_path $change $argv[1]
        return 0
    end
    __zera2_open_file; or return 1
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

# __zera2_explain_missing [ARGUMENTS...]: after a failed search, when the
# first drive in its order without a tree file is where it ended, one line
# on standard error: how to build that file and where the drive lies on
# this host.
function __zera2_explain_missing
    set -l fragment
    for argument in $argv
        # A build reports for itself; a live scan reads no tree file.
        string match -q -r '^-[sSnN]' -- $argument; and return 0
        string match -q -r '^(-.|/\?$)' -- $argument; and continue
        set fragment $argument
        break
    end
    set -l letters (string match -r -g '^([A-Za-z]*):' -- $fragment)
    if not set -q letters[1]
        set letters (__zera2_current_drive) (string split '' -- "$DOZA")
    else
        set letters (string split '' -- $letters)
    end
    set -l said
    for letter in (string upper -- $letters)
        string match -q -r '^[A-Z]$' -- $letter; or continue
        contains -- $letter $said; and continue
        set -a said $letter
        __zera2_drive_root $letter; or continue
        set -l root $__zera2_root
        test -n "$root"; or set root /
        test -e $__zera2_root/DirTree.kiv; and continue
        printf 'zera2: %s:/DirTree.kiv is not built yet: "kiv -s%s" builds it (drive %s is %s)\n' \
            $letter (string lower -- $letter) $letter $root >&2
        return 0
    end
end

# __zera2_current_drive: prints the drive whose root holds the shell's
# directory most closely, as the program picks it.
function __zera2_current_drive
    set -l here (builtin pwd -P)
    set -l best -1
    set -l found
    for letter in A B C D E F G H I J K L M N O P Q R S T U V W X Y Z
        __zera2_drive_root $letter; or continue
        set -l length (string length -- "$__zera2_root")
        if test $length -gt $best
            and test (string sub -l (math $length + 1) -- "$here/") = "$__zera2_root/"
            set best $length
            set found $letter
        end
    end
    printf '%s\n' $found
end

# __zera2_open_file: makes sure that $__zera2_file is this shell's command
# file, emptied: made once, exclusively (never through a link another user
# planted), owned by this user, and removed when the shell exits.
function __zera2_open_file
    if set -q __zera2_file; and test -f "$__zera2_file" -a -O "$__zera2_file" -a ! -L "$__zera2_file"
        printf '' >$__zera2_file; and return 0
    end
    set -l folder /tmp
    set -q TMPDIR; and test -n "$TMPDIR"; and set folder $TMPDIR
    string match -q '/*' -- $folder; or set folder $PWD/$folder
    for try in 1 2 3 4 5 6 7 8
        set -l name $folder/zera2.$fish_pid.(random).(random)
        test -e $name; or test -L $name; and continue
        # ">?" creates the file only where nothing stands.
        printf '' >?$name 2>/dev/null; or continue
        if test -f $name; and not test -L $name; and test -O $name
            set -g __zera2_file $name
            return 0
        end
    end
    printf '%s\n' "zera2: no private command file can be made in $folder" >&2
    return 1
end

function __zera2_remove_file --on-event fish_exit
    set -q __zera2_file; and command rm -f -- $__zera2_file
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

# __zera2_load_drive_table: for a shell that has no drive table of its own,
# exports the one that the timed rebuild reads too: the KIV_DRIVE_X=/path
# lines of ~/.config/environment.d/zera2.conf, taken as data.
function __zera2_load_drive_table
    __zera2_has_drive_table; and return 0
    set -l config $HOME/.config
    set -q XDG_CONFIG_HOME; and test -n "$XDG_CONFIG_HOME"; and set config $XDG_CONFIG_HOME
    set -l table $config/environment.d/zera2.conf
    test -r $table; or return 0
    while read -l line
        if string match -q -r '^KIV_DRIVE_[A-Z]=/' -- $line
            set -l parts (string split -m 1 = -- $line)
            set -gx $parts[1] $parts[2]
        end
    end <$table
end

function __zera2_refuse
    printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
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

__zera2_load_drive_table
