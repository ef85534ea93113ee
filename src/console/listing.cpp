// The listing of -t: no index, no colour, no escape sequence; the count line
// before it is main's.
#include "console/listing.h"

#include <cstdio>

#include "common/globals.h"
#include "platform/platform.h"
#include "search/candidates.h"

void list_candidates() {
    for (int i = 0; i < candidate_count; ++i) {
        const Candidate& entry = candidates[i];
        std::fputs(entry.path, stdout);
        if (entry.resolve != 0) {
            platform_full_path(work_path, entry.path, path_size);
            std::printf(" (%s)", work_path);
        }
        std::putchar('\n');
    }
}
