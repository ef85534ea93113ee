// The entries of a listing on POSIX hosts without getdents64: readdir over
// the listing's descriptor, every entry in the system's order, on the
// walk's own thread.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/listings.h"

namespace {

DIR* directories[posix::max_listings];

}  // namespace

namespace posix {

int open_entries(int handle, const char* path, const Drive& drive) {
    int fd = open_directory(path);
    if (fd < 0) return failed_listing(errno);
    if (is_left_out(drive, path, fd)) return left_out(fd);
    read_identity(fd, listings[handle].identity);
    directories[handle] = fdopendir(fd);
    if (directories[handle] == nullptr) {
        int error = errno;
        close(fd);
        return failed_listing(error);
    }
    listings[handle].fd = fd;
    return 0;
}

int next_entry(int handle, const char** name, unsigned char* attributes) {
    errno = 0;
    struct dirent* entry = readdir(directories[handle]);
    if (entry == nullptr) return errno == 0 ? 0 : -1;
    *name = entry->d_name;
    *attributes =
        is_directory_entry(listings[handle].fd, entry->d_name, entry->d_type) ? platform_directory_bit : 0;
    return 1;
}

void close_entries(int handle) {
    closedir(directories[handle]);
    directories[handle] = nullptr;
}

}  // namespace posix

// Nothing is read ahead here.
void platform_list_ahead_only(int (*)(const char*)) {}
