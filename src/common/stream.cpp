#include "common/stream.h"

#include <cerrno>

int close_written(std::FILE* stream) {
    bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
    int saved = errno;
    if (std::fclose(stream) != 0 && !failed) {
        failed = true;
        saved = errno;
    }
    errno = saved;
    return failed ? 1 : 0;
}
