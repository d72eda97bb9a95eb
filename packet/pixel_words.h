// Rows of pixel words: the rules of pixel_word.h applied to a piece of a row
// at a time, as the converter makes a packet's words. Each loop has a plain
// version, which every processor runs, and where it pays a faster one for
// SSSE3 or AVX2; one table in pixel_words.cpp takes the versions of the
// level in use (platform/simd_level.h). Every level makes the same words.
//
// A row comes as colours (0xAABBGGRR, image/pixels.h) or, where the image
// stores its pixels so, as the file's B, G, R bytes (ImageReader::BgrBytes),
// which become words without a row of colours in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/pixel_word.h"

// ToStoredWord of each colour; the top bytes play no part.
void MakeOpaqueWords(const uint32_t* colours, size_t count, uint16_t* words);

// The same, but the transparent word where a colour's alpha (its top byte)
// is below `threshold`; a threshold of 0 makes every pixel opaque.
void MakeWordsWithAlpha(const uint32_t* colours, size_t count, uint32_t threshold, uint16_t* words);

// The words of dithering: the transparent word where a colour's alpha is
// below `threshold`, else ToDitheredStoredWord of the colour at its place,
// (x + i, y) for the i-th colour.
void MakeDitheredWords(const uint32_t* colours, size_t count, size_t x, size_t y, uint32_t threshold,
                       uint16_t* words);

// ToStoredWord of the colours of `count` pixels of B, G, R bytes.
void MakeBgrWords(const uint8_t* bgr, size_t count, uint16_t* words);

// MakeBgrWords of `rows` rows of `width` pixels, row y's bytes at
// first + y * step, its words at words + y * width: a small image's rows,
// all at hand, in one call.
void MakeBgrWordsRows(const uint8_t* first, ptrdiff_t step, size_t rows, size_t width, uint16_t* words);

// The colours (0x00BBGGRR) of `count` pixels of B, G, R bytes, for the rules
// that need the colour itself (dithering).
void MakeBgrColours(const uint8_t* bgr, size_t count, uint32_t* colours);
