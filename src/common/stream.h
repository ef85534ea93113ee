// Ending a stream that was written, and what is written where a person
// reads it: paths on a terminal, and the lines that stand only until the
// next output overwrites them (the progress line of a walk, the waiting
// line of a search) with the erase that ends them.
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

// Whether the lines that the next output overwrites, and the erase that
// ends them, are written: on a terminal alone, in every mode. Into a pipe
// or a file no escape sequence and no carriage return goes, so that what
// is kept there is the output a reader or a script wants.
bool passing_lines_shown();

// "\033[K" on standard output, where passing_lines_shown: it erases the
// line at whose start the cursor stands.
void erase_passing_line();

// "\033[K" on standard error when that is a terminal, before an error
// message: it erases a progress line there, and a log holds the message
// alone.
void erase_before_error();
