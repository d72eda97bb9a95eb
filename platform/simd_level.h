// The one place that picks how far the vector code goes.
//
// A fast path (SSSE3 or AVX2) sits beside its plain version in the file that
// owns the rule it speeds up (the pixel-word loops: packet/pixel_words.cpp,
// whose one table takes the versions of a level), and SimdLevelInUse() says
// which to take. The level is the best this processor has, unless the
// environment variable PIXBAKE_SIMD names a lower one:
//
//   avx2    the AVX2 loops, where the processor has AVX2
//   ssse3   the SSSE3 loops, never the AVX2 ones
//   plain   neither: the loops every processor runs
//
// The setting can only lower the level: a level the processor lacks is never
// used. An empty or unset PIXBAKE_SIMD leaves the best level; any other
// value is taken as plain, so that a misspelt setting in a test never runs
// the fast path it was meant to avoid. The choice is made once, when the
// first fast path asks, and child processes inherit it with the environment:
// a test (or the benchmark) runs every level of the same build that way.
// SSE2, part of every x86-64 processor, is not a level of its own: the
// encoder's SSE2 scans (packet.cpp) run at every level but the plain one.
#pragma once

// Marks a function compiled for AVX2 or SSSE3 next to the default build.
// Elsewhere than on x86 there are no such levels, and the marked function is
// plain code that SimdLevelInUse() never lets run.
#if defined(__x86_64__) || defined(__i386__)
#define PIXBAKE_TARGET_AVX2 __attribute__((target("avx2")))
#define PIXBAKE_TARGET_SSSE3 __attribute__((target("ssse3")))
#else
#define PIXBAKE_TARGET_AVX2
#define PIXBAKE_TARGET_SSSE3
#endif

enum class SimdLevel { Plain, Ssse3, Avx2 };

// The best level of this processor.
SimdLevel ProcessorSimdLevel();

// The level `best`, lowered as `setting` (the text of PIXBAKE_SIMD, or null
// when it is unset) says.
SimdLevel LowerSimdLevel(SimdLevel best, const char* setting);

// The level the fast paths take: the processor's, lowered by PIXBAKE_SIMD.
SimdLevel SimdLevelInUse();
