/* A second Windows process for the sharing tests: holds FILE open with a
 * sharing mode until its standard input ends.
 *   hold.exe FILE deny-rw|deny-w
 * deny-rw opens the file for appending (created when missing, never
 * emptied) and denies reading and writing; deny-w opens it for reading and
 * denies writing. Prints "held" once the file is open, or the error. */
#include <share.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int deny_all = strcmp(argv[2], "deny-rw") == 0;
    FILE* file = _fsopen(argv[1], deny_all ? "ab" : "rb", deny_all ? _SH_DENYRW : _SH_DENYWR);
    if (file == NULL) {
        perror(argv[1]);
        return 1;
    }
    puts("held");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    fclose(file);
    return 0;
}
