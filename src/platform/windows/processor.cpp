// What the processor offers, on Windows: the compiler's own probe.
#include "platform/platform.h"

int platform_has_avx2_bmi2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return 0;
#endif
}
