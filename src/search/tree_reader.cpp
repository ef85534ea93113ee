// The read of one tree file, in the copy of the reader that suits the
// processor: on x86-64 with AVX2 and BMI2 the one built for them (unless
// ZERA2_READER=baseline asks for the other, which tests use to check both),
// else the one built for every processor. ZERA2_READER=plain reads record
// by record, the reference that tests compare the fast way with.
#include "search/tree_reader.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "search/tree_reader_core.h"

#if defined(ZERA2_READER_AVX2)
int read_tree_file_avx2(const char* fragment);  // tree_reader_avx2.cpp

#endif

namespace {

bool reader_chosen(const char* choice, const char* name) {
    return choice != nullptr && std::strcmp(choice, name) == 0;
}

}  // namespace

int search_tree_file(const char* fragment) {
    const char* choice = std::getenv("ZERA2_READER");
    // The record-by-record reference, for the tests that compare with it.
    if (reader_chosen(choice, "plain")) return read_tree_file_plain(fragment);
#if defined(ZERA2_READER_AVX2)
    if (!reader_chosen(choice, "baseline") && platform_has_avx2_bmi2()) return read_tree_file_avx2(fragment);
#endif
    return read_tree_file(fragment);
}
