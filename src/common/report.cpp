/*
 * Keeps the caller's errno across the flush, so perror reports that error.
 */
#include "common/report.h"

#include <cerrno>
#include <cstdio>

void report_file_error(const char* name) {
    int error = errno;
    std::fflush(stdout);
    errno = error;
    std::perror(name);
}
