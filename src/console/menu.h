// The selection menu: the ranked candidates with their matches highlighted,
// entry 0 on a coloured background, and one key that picks an entry.
#pragma once

// Shows the menu for matches `length` bytes long and reads one key. Returns
// the chosen index (0 .. candidate_count - 1) or -1 when the user cancels
// (Esc, Ctrl-C, Q, an escape sequence, a bracketed paste or a mouse report,
// or no key at all); nothing that came with the key is left for the shell.
// Leaves in work_path the last absolute form it resolved.
int select_candidate(int length);
