// Ending a stream that was written.
#pragma once

#include <cstdio>

// Flushes and closes `stream`: 0 when every byte reached the system, else 1
// with errno set by the first failure (a failed write, flush or close).
int close_written(std::FILE* stream);
