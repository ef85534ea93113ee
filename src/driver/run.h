// One run of the program over its command line; the exit status.
#pragma once

int run_program(int argc, char** argv);

// The progress line's width: the console's columns less 2, so that the line
// never reaches the last column.
int status_line_width();
