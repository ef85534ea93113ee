// The plain listing of -t: one candidate path per line.
#pragma once

// Writes every candidate's path on its own line, with the absolute form in
// parentheses beside a relative special target. Leaves in work_path the last
// absolute form it resolved.
void list_candidates();
