#ifndef CPU_H
#define CPU_H

#if defined(__x86_64__)

#include <immintrin.h>

// Whether the processor has the vector instructions of the fast paths (AVX2, and FMA beside
// it); a processor without them takes the plain loops, with the same results.
inline bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}

#endif

#endif // CPU_H
