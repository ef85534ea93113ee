# zera2 shell functions for fish: kiv and kpushd.
#
# Source this file from ~/.config/fish/config.fish. zera2 cannot change the
# directory of the shell that runs it, so it writes two commands into a file
# ("@X:" and '@cd "\PATH"'); these functions read that file as data, map
# drive X to its host root with the same table as the program (KIV_DRIVE_*,
# else C = / and H = $HOME), and change there. Nothing in the file is ever
# run as shell code.

function kiv --description 'Change to a directory chosen by zera2'
    __zera2_run cd $argv
end

function kpushd --description 'Push a directory chosen by zera2'
    __zera2_run pushd -p $argv
end

# __zera2_run CHANGE [ARGUMENTS...]: runs zera2 with a fresh command file and
# makes CHANGE (cd or pushd) to the chosen directory; returns zera2's status.
function __zera2_run
    set -l change $argv[1]
    set -e argv[1]
    if contains -- --help $argv
        if test "$change" = pushd
            command zera2 -h -p
        else
            command zera2 -h
        end
        printf '%s\n' "See 'man zera2' for the options, the drives and the menu keys."
        return 0
    end
    set -l directory /tmp
    set -q TMPDIR; and test -n "$TMPDIR"; and set directory $TMPDIR
    set -l file (command mktemp "$directory/zera2.XXXXXXXXXX"); or return 1
    command zera2 -o$file $argv
    set -l code $status
    if test $code -eq 0; and test -s $file
        __zera2_enter $change $file; or set code 1
    end
    command rm -f -- $file
    return $code
end

# __zera2_enter CHANGE FILE: parses FILE's two lines, "@X:" CR LF and
# '@cd "PATH"', and changes to PATH on drive X.
function __zera2_enter
    # The whole file as one string (line feeds kept), then its lines: the
    # second has no line feed of its own, so two lines mean two elements.
    set -l text (command cat -- $argv[2] | string collect -N)
    set -l lines (string split \n -- $text)
    if test (count $lines) -ne 2
        __zera2_refuse
        return 1
    end
    set -l second $lines[2]
    set -l letter (string match -r -g '^@([A-Z]):\r$' -- $lines[1])
    or begin
        __zera2_refuse
        return 1
    end
    set -l path (string match -r -g '^@cd "(.*)"$' -- $second)
    if test (count $path) -ne 1; or string match -q -r '\r' -- $second
        __zera2_refuse
        return 1
    end
    set path (string replace -a '\\' / -- $path)
    set -l root (__zera2_drive_root $letter)
    or begin
        __zera2_refuse
        return 1
    end
    set -l target
    if string match -q '/*' -- $path
        # From the drive's root; "/" alone is the root itself.
        set target (string replace -r '/$' '' -- $root)$path
    else
        # "." and "..": from the shell's place on that drive, which is where
        # it stands when that lies inside the drive's root.
        set -l here (builtin pwd -P)
        set -l canonical (builtin cd $root 2>/dev/null; and builtin pwd -P)
        or begin
            __zera2_refuse
            return 1
        end
        builtin cd $here
        set canonical (string replace -r '/$' '' -- $canonical)
        set -l place $canonical
        set -l length (string length -- "$canonical/")
        if test (string sub -l $length -- "$here/") = "$canonical/"
            set place $here
        end
        set target (string replace -r '/$' '' -- $place)/$path
    end
    test -n "$target"; or set target /
    if test "$argv[1]" = pushd
        pushd $target
    else
        builtin cd $target
    end
end

# __zera2_drive_root LETTER: prints the host root of drive LETTER, as the
# program's drive table has it.
function __zera2_drive_root
    set -l name KIV_DRIVE_$argv[1]
    if set -qx $name
        set -l value $$name
        if string match -q '/*' -- "$value"
            printf '%s\n' $value
            return 0
        end
        return 1
    end
    if set -nx | string match -q -r '^KIV_DRIVE_[A-Z]$'
        return 1
    end
    switch $argv[1]
        case C
            printf '/\n'
        case H
            if string match -q -r '^/.' -- "$HOME"
                printf '%s\n' $HOME
                return 0
            end
            return 1
        case '*'
            return 1
    end
end

function __zera2_refuse
    printf '%s\n' "zera2: the command file is not in the expected form; the directory is unchanged" >&2
end
