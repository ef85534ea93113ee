// The reader built for x86-64 processors with AVX2 and BMI2 (the build
// gives this file alone -mavx2 -mbmi -mbmi2); tree_reader.cpp calls it only
// on such a processor.
#include "search/tree_reader_core.h"

int read_tree_file_avx2(const char* fragment) { return read_tree_file(fragment); }
