// The one way a tree-file operation fails: the report, the dropped build
// and the end of the process.
#include "tree/tree_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/report.h"
#include "common/stream.h"
#include "platform/platform.h"

void fail_tree_file(const char* name) {
    int error = errno;
    platform_abandon_replacement();
    std::fflush(stdout);
    erase_before_error();
    errno = error;
    report_file_error(name);
    std::exit(1);
}
