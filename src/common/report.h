// Error reports about a named file, in the standard form: the name, ": ",
// the system's text for the last error and a line end ("" gives the text
// alone). Whatever stands in standard output is written out first, so the
// report never overtakes the progress line it follows.
#pragma once

void report_file_error(const char* name);
