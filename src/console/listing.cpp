// The listing of -t: no index, no colour, no escape sequence; the count line
// before it is main's. On a terminal the paths' control bytes show as "?".
// For a calling shell (its completion) the lines are host paths.
#include "console/listing.h"

#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "common/stream.h"
#include "platform/platform.h"
#include "rank/candidates.h"

namespace {

// A calling shell's line: the host path of the entry (of its resolved
// form for "." and ".."), which the shell enters as it stands; an empty
// line where it cannot be resolved.
void list_host_path(const Candidate& entry) {
    static char host[host_path_size];
    const char* path = entry.path;
    if (entry.resolve != 0) {
        platform_full_path(work_path, entry.path, path_size);
        path = work_path;
    }
    if (platform_host_path(path, host, sizeof host) != 0) host[0] = '\0';
    put_shown(host, std::strlen(host));
    std::putchar('\n');
}

}  // namespace

void list_candidates() {
    for (int i = 0; i < candidate_count; ++i) {
        const Candidate& entry = candidates[i];
        if (calling_shell != nullptr) {
            list_host_path(entry);
            continue;
        }
        put_shown(entry.path, std::strlen(entry.path));
        if (entry.resolve != 0) {
            platform_full_path(work_path, entry.path, path_size);
            std::fputs(" (", stdout);
            put_shown(work_path, std::strlen(work_path));
            std::putchar(')');
        }
        std::putchar('\n');
    }
}
