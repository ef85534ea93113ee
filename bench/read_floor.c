/* The floor of an indexed search: a program linked as zera2 is (statically)
 * that reads a file from start to end in blocks of the size the search
 * reads, into one buffer, and looks at nothing. No search that reads the
 * whole tree file through read() can take less time.
 *
 *     cc -O2 -static -o read_floor read_floor.c && ./read_floor FILE
 */
#include <fcntl.h>
#include <unistd.h>

static char block[1 << 16];

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    for (;;) {
        ssize_t count = read(fd, block, sizeof block - 64);
        if (count < 0) return 1;
        if (count == 0) return 0;
    }
}
