// The entry of the program: one run from start-up to exit status.
#include <cstdio>

#include "driver/run.h"

namespace {

// Standard output is written in large blocks; whoever waits for the user
// (the menu, the waiting line) or reports an error writes it out first.
char output_buffer[1 << 16];

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    return run_program(argc, argv);
}
