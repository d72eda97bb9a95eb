/*
 * Picks the vector level once per process: the processor's best, found from its CPU features on
 * x86 and Plain elsewhere, then lowered by PIXBAKE_SIMD and kept in a static.
 */
#include "platform/simd_level.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

SimdLevel ProcessorSimdLevel() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
#endif
    return SimdLevel::Plain;
}

SimdLevel LowerSimdLevel(SimdLevel best, const char* setting) {
    if (setting == nullptr || *setting == '\0') return best;
    SimdLevel asked = SimdLevel::Plain;
    if (std::strcmp(setting, "avx2") == 0)
        asked = SimdLevel::Avx2;
    else if (std::strcmp(setting, "ssse3") == 0)
        asked = SimdLevel::Ssse3;
    // With Plain < Ssse3 < Avx2, min keeps the lower of the two: "avx2" on an SSSE3 processor
    // gives Ssse3.
    return std::min(best, asked);
}

SimdLevel SimdLevelInUse() {
    // Asked once, after the processor's features are known for certain.
    static const SimdLevel level = LowerSimdLevel(ProcessorSimdLevel(), std::getenv("PIXBAKE_SIMD"));
    return level;
}
