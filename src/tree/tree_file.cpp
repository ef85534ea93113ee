// The one way a tree-file operation fails: the report, the dropped build
// and the end of the process; and the refusal to build another user's.
#include "tree/tree_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/ascii.h"
#include "common/report.h"
#include "common/stream.h"
#include "platform/platform.h"

namespace {

void (*failure_note)(int error);

}  // namespace

void note_tree_failures(void (*note)(int error)) { failure_note = note; }

void fail_tree_file(const char* name) {
    int error = errno;
    platform_abandon_replacement();
    std::fflush(stdout);
    erase_before_error();
    errno = error;
    report_file_error(name);
    if (failure_note != nullptr) failure_note(error);
    std::exit(1);
}

void refuse_tree_file(const char* owner) {
    std::fflush(stdout);
    erase_before_error();
    std::fprintf(stderr, "%s belongs to %s: build it as that user (zera2 -s%c)\n", tree_path, owner,
                 ascii_lower(tree_path[0]));
    std::exit(1);
}
