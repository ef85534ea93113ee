// What the processor offers, on POSIX hosts: read from what the C library
// found as the process started where it tells (glibc on x86-64), so that a
// run asks the processor once; elsewhere from the compiler's own probe.
#include "platform/platform.h"

// The C library's header is C, which clang does not take as C++.
#if defined(__x86_64__) && defined(__has_include) && !defined(__clang__)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define ZERA2_LIBC_KNOWS_FEATURES 1
#endif
#endif

int platform_has_avx2_bmi2() {
#if defined(ZERA2_LIBC_KNOWS_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2);
#elif defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return 0;
#endif
}
