// What the files of the Windows platform layer share: paths turned into the
// system's form on the way to it, the errno of a failed call, and the lead
// bytes of the ANSI code page, which every step through a path obeys.
// Defined in drives.cpp, which also holds the drive operations of
// platform.h; the lead bytes and the console are terminal.cpp's.
//
// Paths inside the program keep "/" separators; they are turned into "\"
// here, on the way to the system, and back on the way in, leaving the byte
// after a lead byte of the code page alone.
#pragma once

#include <windows.h>

#include <cstddef>

namespace windows {

// Whether each byte is a lead byte of the ANSI code page; all false unless
// the code page has double-byte characters. Set by load_locale.
extern bool lead_bytes[256];

// The system's form of `path` in `out`: "\" for "/". 1 when it does not fit.
int system_path(const char* path, char* out, std::size_t size);

// `text` into `buffer`; 1 when it does not fit.
int copy_out(char* buffer, std::size_t size, const char* text);

// Whether `c` is an ASCII letter, as a drive letter is.
bool is_letter(char c);

// errno for a failed Windows call.
void set_errno(DWORD error);

// Reads the locale and the code page (terminal.cpp), first thing at
// start-up.
void load_locale();

// Switches the console to ANSI sequences, when output goes to one
// (terminal.cpp).
void start_console();

}  // namespace windows
