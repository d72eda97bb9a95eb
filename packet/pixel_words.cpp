// The loops of pixel_words.h at each vector level, and the table that picks
// them.
//
//   plain   the rules a pixel at a time, compiled for every x86-64 (or other)
//           processor; the compiler vectorises the colour loops with SSE2
//   ssse3   B, G, R bytes to colours four pixels per shuffle
//   avx2    the colour loops compiled again for AVX2, eight words at a time,
//           and B, G, R bytes to colours, or straight to words, eight pixels
//           per shuffle
//
// Each faster loop works on the whole steps that fit and leaves the rest of
// the piece to the plain rule, or (AVX2 from B, G, R bytes) ends with one
// more step over the piece's last eight pixels, so every piece of every row
// gives the words of pixel_word.h, whatever its length and wherever it
// starts, and no byte past the piece is read.
#include "packet/pixel_words.h"

#include <algorithm>

#include "platform/simd_level.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// ------------------------------------------------------------- plain --

// The colour loops, written once and compiled twice: as they are, and for
// AVX2 (below).
[[gnu::always_inline]] inline void OpaqueWordsLoop(const uint32_t* colours, size_t count, uint16_t* words) {
    for (size_t i = 0; i < count; ++i) words[i] = ToStoredWord(colours[i]);
}

// Without branches, so that it vectorises too.
[[gnu::always_inline]] inline void WordsWithAlphaLoop(const uint32_t* colours, size_t count, uint32_t threshold,
                                                      uint16_t* words) {
    for (size_t i = 0; i < count; ++i) {
        const uint16_t word = ToStoredWord(colours[i]);
        words[i] = colours[i] >> 24 < threshold ? kTransparentWord : word;
    }
}

void OpaqueWordsPlain(const uint32_t* colours, size_t count, uint16_t* words) {
    OpaqueWordsLoop(colours, count, words);
}

void WordsWithAlphaPlain(const uint32_t* colours, size_t count, uint32_t threshold, uint16_t* words) {
    WordsWithAlphaLoop(colours, count, threshold, words);
}

// Pixels `from` to `count` of the bytes, one at a time: the plain loops, and
// the rest of the piece after a faster one.
void BgrColoursFrom(const uint8_t* bgr, size_t from, size_t count, uint32_t* colours) {
    for (size_t x = from; x < count; ++x) colours[x] = BgrColour(bgr + 3 * x);
}

void BgrWordsFrom(const uint8_t* bgr, size_t from, size_t count, uint16_t* words) {
    for (size_t x = from; x < count; ++x) words[x] = ToStoredWord(BgrColour(bgr + 3 * x));
}

void BgrColoursPlain(const uint8_t* bgr, size_t count, uint32_t* colours) { BgrColoursFrom(bgr, 0, count, colours); }

// Bytes to words through colours, a block at a time, with the level's two
// loops: the colours stay in the first cache between the two.
template <void (*Colours)(const uint8_t*, size_t, uint32_t*), void (*Words)(const uint32_t*, size_t, uint16_t*)>
void BgrWordsThroughColours(const uint8_t* bgr, size_t count, uint16_t* words) {
    constexpr size_t kBlock = 512;
    uint32_t colours[kBlock];
    for (size_t x = 0; x < count; x += kBlock) {
        const size_t n = count - x < kBlock ? count - x : kBlock;
        Colours(bgr + 3 * x, n, colours);
        Words(colours, n, words + x);
    }
}

#if defined(__x86_64__) || defined(__i386__)

// ------------------------------------------------------------- SSSE3 --

// Four pixels per shuffle. Returns how many pixels it did: it stops while a
// whole 16-byte load still lies within the piece's bytes.
PIXBAKE_TARGET_SSSE3 size_t BgrColoursSsse3Steps(const uint8_t* bgr, size_t count, uint32_t* colours) {
    // Bytes B G R of each pixel to R G B 0 (0x00BBGGRR).
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    size_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colours + x), _mm_shuffle_epi8(bytes, order));
    }
    return x;
}

void BgrColoursSsse3(const uint8_t* bgr, size_t count, uint32_t* colours) {
    BgrColoursFrom(bgr, BgrColoursSsse3Steps(bgr, count, colours), count, colours);
}

// -------------------------------------------------------------- AVX2 --

PIXBAKE_TARGET_AVX2 void OpaqueWordsAvx2(const uint32_t* colours, size_t count, uint16_t* words) {
    OpaqueWordsLoop(colours, count, words);
}

PIXBAKE_TARGET_AVX2 void WordsWithAlphaAvx2(const uint32_t* colours, size_t count, uint32_t threshold,
                                            uint16_t* words) {
    WordsWithAlphaLoop(colours, count, threshold, words);
}

// The eight colours of the 24 bytes at `bgr`, the second four in the upper
// half, from a load 8 bytes on: no byte beyond the 24 is read.
PIXBAKE_TARGET_AVX2 inline __m256i EightBgrColours(const uint8_t* bgr) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                           6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13, -1);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 8));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), order);
}

// The steps of eight pixels start every eight, and, where the piece is no
// multiple of eight, once more eight from its end, over pixels already done
// (which come out the same): a sprite's rows are short, and one pixel at a
// time their last few took as long as the rest. A piece of at least eight.
PIXBAKE_TARGET_AVX2 void BgrColoursAvx2Steps(const uint8_t* bgr, size_t count, uint32_t* colours) {
    for (size_t x = 0;; x = std::min(x + 8, count - 8)) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(colours + x), EightBgrColours(bgr + 3 * x));
        if (x + 8 == count) return;
    }
}

// Eight pixels at a time; a piece of fewer, four, then one at a time.
void BgrColoursAvx2(const uint8_t* bgr, size_t count, uint32_t* colours) {
    if (count >= 8) return BgrColoursAvx2Steps(bgr, count, colours);
    const size_t x = BgrColoursSsse3Steps(bgr, count, colours);
    BgrColoursFrom(bgr, x, count, colours);
}

// The words of eight colours (0x00BBGGRR), one in each 32-bit lane: the top
// 5, 6 and 5 bits of red, green and blue (ToPixelWord).
PIXBAKE_TARGET_AVX2 inline __m256i EightWideWords(__m256i colours) {
    const __m256i red = _mm256_slli_epi32(_mm256_and_si256(colours, _mm256_set1_epi32(0xF8)), 8);
    const __m256i green = _mm256_and_si256(_mm256_srli_epi32(colours, 5), _mm256_set1_epi32(0x7E0));
    const __m256i blue = _mm256_and_si256(_mm256_srli_epi32(colours, 19), _mm256_set1_epi32(0x1F));
    return _mm256_or_si256(red, _mm256_or_si256(green, blue));
}

// The reserved words (ReplaceReservedWords): the transparent word moved
// aside first, then the key's word made transparent.
PIXBAKE_TARGET_AVX2 inline __m256i StoredWords(__m256i pixel) {
    const __m256i key = _mm256_set1_epi16(static_cast<short>(kKeyColourWord));
    const __m256i transparent = _mm256_set1_epi16(static_cast<short>(kTransparentWord));
    // What an opaque colour whose word is the transparent one adds to it.
    const __m256i opaqueRed = _mm256_set1_epi16(static_cast<short>(kOpaqueRedWord ^ kTransparentWord));
    const __m256i moved = _mm256_or_si256(pixel, _mm256_and_si256(_mm256_cmpeq_epi16(pixel, transparent), opaqueRed));
    return _mm256_blendv_epi8(moved, transparent, _mm256_cmpeq_epi16(pixel, key));
}

// Straight to the words a packet stores (ToStoredWord), sixteen pixels a
// step, the last step from the piece's end, as the colours above; a piece of
// eight to fifteen in two steps of eight. A piece of at least eight.
PIXBAKE_TARGET_AVX2 inline void BgrWordsAvx2Steps(const uint8_t* bgr, size_t count, uint16_t* words) {
    if (count < 16) {
        for (const size_t x : {size_t{0}, count - 8}) {
            // Eight 32-bit words to 16 bits: each half packs its four twice,
            // and the first copies of the two halves, the lower half, are kept.
            const __m256i wide = EightWideWords(EightBgrColours(bgr + 3 * x));
            const __m256i pixel = _mm256_permute4x64_epi64(_mm256_packus_epi32(wide, wide), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(words + x), _mm256_castsi256_si128(StoredWords(pixel)));
        }
        return;
    }
    for (size_t x = 0;; x = std::min(x + 16, count - 16)) {
        const __m256i first = EightWideWords(EightBgrColours(bgr + 3 * x));
        const __m256i second = EightWideWords(EightBgrColours(bgr + 3 * x + 24));
        // Packed, each half holds four of the first and four of the second
        // (0-3, 8-11 | 4-7, 12-15): the middle quarters trade places.
        const __m256i pixel = _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + x), StoredWords(pixel));
        if (x + 16 == count) return;
    }
}

[[gnu::always_inline]] inline void BgrWordsAvx2Row(const uint8_t* bgr, size_t count, uint16_t* words) {
    if (count >= 8) return BgrWordsAvx2Steps(bgr, count, words);
    BgrWordsFrom(bgr, 0, count, words);
}

void BgrWordsAvx2(const uint8_t* bgr, size_t count, uint16_t* words) { BgrWordsAvx2Row(bgr, count, words); }

// The rows in one loop, so that the steps' constants are made once.
PIXBAKE_TARGET_AVX2 void BgrWordsRowsAvx2(const uint8_t* first, ptrdiff_t step, size_t rows, size_t width,
                                          uint16_t* words) {
    for (size_t y = 0; y < rows; ++y)
        BgrWordsAvx2Row(first + static_cast<ptrdiff_t>(y) * step, width, words + y * width);
}

#endif

// ------------------------------------------------------ the one switch --

struct RowLoops {
    void (*opaqueWords)(const uint32_t*, size_t, uint16_t*);
    void (*wordsWithAlpha)(const uint32_t*, size_t, uint32_t, uint16_t*);
    void (*bgrWords)(const uint8_t*, size_t, uint16_t*);
    void (*bgrColours)(const uint8_t*, size_t, uint32_t*);
    void (*bgrWordsRows)(const uint8_t*, ptrdiff_t, size_t, size_t, uint16_t*);
};

// The rows one at a time, for the levels whose row loop has no constants
// to keep.
template <void (*Row)(const uint8_t*, size_t, uint16_t*)>
void BgrWordsRowByRow(const uint8_t* first, ptrdiff_t step, size_t rows, size_t width, uint16_t* words) {
    for (size_t y = 0; y < rows; ++y) Row(first + static_cast<ptrdiff_t>(y) * step, width, words + y * width);
}

RowLoops LoopsOfLevel(SimdLevel level) {
    switch (level) {
#if defined(__x86_64__) || defined(__i386__)
        case SimdLevel::Avx2:
            return {OpaqueWordsAvx2, WordsWithAlphaAvx2, BgrWordsAvx2, BgrColoursAvx2, BgrWordsRowsAvx2};
        case SimdLevel::Ssse3: {
            constexpr auto kRow = BgrWordsThroughColours<BgrColoursSsse3, OpaqueWordsPlain>;
            return {OpaqueWordsPlain, WordsWithAlphaPlain, kRow, BgrColoursSsse3, BgrWordsRowByRow<kRow>};
        }
#endif
        default: {
            constexpr auto kRow = BgrWordsThroughColours<BgrColoursPlain, OpaqueWordsPlain>;
            return {OpaqueWordsPlain, WordsWithAlphaPlain, kRow, BgrColoursPlain, BgrWordsRowByRow<kRow>};
        }
    }
}

// The loops of the level in use, chosen when the first row asks.
const RowLoops& Loops() {
    static const RowLoops loops = LoopsOfLevel(SimdLevelInUse());
    return loops;
}

}  // namespace

void MakeOpaqueWords(const uint32_t* colours, size_t count, uint16_t* words) {
    Loops().opaqueWords(colours, count, words);
}

void MakeWordsWithAlpha(const uint32_t* colours, size_t count, uint32_t threshold, uint16_t* words) {
    Loops().wordsWithAlpha(colours, count, threshold, words);
}

void MakeDitheredWords(const uint32_t* colours, size_t count, size_t x, size_t y, uint32_t threshold,
                       uint16_t* words) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t colour = colours[i];
        words[i] = colour >> 24 < threshold ? kTransparentWord : ToDitheredStoredWord(colour, x + i, y);
    }
}

void MakeBgrWords(const uint8_t* bgr, size_t count, uint16_t* words) { Loops().bgrWords(bgr, count, words); }

void MakeBgrWordsRows(const uint8_t* first, ptrdiff_t step, size_t rows, size_t width, uint16_t* words) {
    Loops().bgrWordsRows(first, step, rows, width, words);
}

void MakeBgrColours(const uint8_t* bgr, size_t count, uint32_t* colours) {
    Loops().bgrColours(bgr, count, colours);
}
