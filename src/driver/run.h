// One run of the program over its command line; the exit status.
#pragma once

int run_program(int argc, char** argv);
