// A search string typed as a path of the host ("./x", "../Music",
// "/home/ann/projects/webshop", which the shell makes of "~/projects/
// webshop") names one directory: it is entered directly, as the drive path
// of the drive that holds it, without a search. "/", "." and "..", and a
// fragment with one name such as "/src", keep their meaning.
#pragma once

// What take_typed_path finds in a search string.
enum class TypedPath {
    none,    // a fragment to search for
    found,   // work_path holds the drive path of the directory it names
    failed,  // a path that names no directory of a drive; reported on standard error
};

// Whether `search`, as typed (before any normalising), is a path: it
// begins with "./" or "../", or it is an absolute host path of at least two
// names ("/usr/share") that names an existing directory; for a calling
// shell, also an absolute path of one name with a final "/" ("/srv/") or a
// drive path ("C:/usr") that names one. "." and ".." in it are taken away
// name by name, from the shell's own working directory, as its cd does. A path that
// names a directory on no drive is reported as such; one beginning with
// "./" or "../" that names no directory gets the standard error report
// for its name.
TypedPath take_typed_path(const char* search);

// The search that a calling shell's listing (its completion) makes of a
// search string written as a host path: the drive path it names, read as
// written ("C:/lib2/libsub/" for "/home/ann/lib2/libsub/" with C at
// /home/ann), so that its matches are the folders below and beside it.
// `search` itself for any other search string, and without a shell.
char* listed_search(char* search);

// The absolute host path that the last found typed path names, as the
// shell's cd would name it ("/home/ann/c/x" for "../x" typed in a link).
const char* typed_host_path();

// When the working directory lies on no drive (KIV_DRIVE_* name none whose
// root holds it), reports it on standard error, for a live scan that has
// no drive to walk, and gives 1; else 0.
int working_directory_on_no_drive();
