// The entry of the program: one run from start-up to exit status.
#include "driver/run.h"

int main(int argc, char** argv) { return run_program(argc, argv); }
