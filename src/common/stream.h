// Ending a stream that was written, and paths written where a person reads
// them.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes `length` bytes of `text` to standard output. On a terminal
// (terminal_output) each control byte, below 0x20 and 0x7F, shows as "?",
// so that no name can move the cursor or repaint the screen; anywhere else
// the bytes go out as they are.
void put_shown(const char* text, std::size_t length);

// Flushes and closes `stream`: 0 when every byte reached the system, else 1
// with errno set by the first failure (a failed write, flush or close).
int close_written(std::FILE* stream);
