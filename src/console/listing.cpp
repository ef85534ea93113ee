// The listing of -t: no index, no colour, no escape sequence; the count line
// before it is main's. On a terminal the paths' control bytes show as "?".
#include "console/listing.h"

#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "common/stream.h"
#include "platform/platform.h"
#include "rank/candidates.h"

void list_candidates() {
    for (int i = 0; i < candidate_count; ++i) {
        const Candidate& entry = candidates[i];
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
