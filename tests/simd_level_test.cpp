// The switch that lowers the vector code's level: a setting can only lower
// the processor's level, never raise it, and a value it does not know runs
// the plain loops.
#include "platform/simd_level.h"

#include <gtest/gtest.h>

namespace {

TEST(SimdLevel, SettingOnlyLowersTheProcessorsLevel) {
    using enum SimdLevel;
    struct Case {
        SimdLevel best;
        const char* setting;
        SimdLevel level;
    };
    const Case cases[] = {
        {Avx2, nullptr, Avx2},  {Avx2, "", Avx2},       {Avx2, "avx2", Avx2},   {Avx2, "ssse3", Ssse3},
        {Avx2, "plain", Plain}, {Ssse3, nullptr, Ssse3}, {Ssse3, "avx2", Ssse3}, {Ssse3, "plain", Plain},
        {Plain, "avx2", Plain}, {Plain, "ssse3", Plain}, {Plain, nullptr, Plain},
        // Unknown values, misspelt ones included, are plain.
        {Avx2, "AVX2", Plain},  {Avx2, "sse3", Plain},   {Avx2, "avx2 ", Plain}, {Avx2, "avx512", Plain},
        {Ssse3, "yes", Plain},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LowerSimdLevel(c.best, c.setting), c.level)
            << static_cast<int>(c.best) << " " << (c.setting ? c.setting : "(unset)");
    }
}

}  // namespace
