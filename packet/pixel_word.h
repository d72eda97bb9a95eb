// A pixel as a packet stores it: the 5-6-5 word of a colour, dithered or
// not, the colour a word stands for, and the words the transparency key
// takes. The converter, the word loops (pixel_words.h) and tsatool all take
// these rules from here; the colours themselves, the key colour and the
// pixel limit are the images' (image/pixels.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "image/pixels.h"

inline constexpr uint16_t kKeyColourWord = 0xF81F;    // the key colour in 5-6-5
inline constexpr uint16_t kTransparentWord = 0xE000;  // what a packet stores instead

// 0x00BBGGRR to 5-6-5 (red in bits 15-11, green 10-5, blue 4-0), keeping the
// top bits of each channel.
constexpr uint16_t ToPixelWord(uint32_t colour) {
    const uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    return static_cast<uint16_t>((red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3));
}

// The key rule: the key colour's word never appears in a packet; the
// transparent word stands in its place. Every other word is kept.
constexpr uint16_t ReplaceKeyWord(uint16_t word) { return word == kKeyColourWord ? kTransparentWord : word; }

// The transparent word is made by the key rule and by alpha alone. An opaque
// colour whose own word it is (red 224-231, green 0-3, blue 0-7) is stored
// as the nearest word that is not: green one step up. So an opaque pixel
// never reads as transparent, and the word's colour (ToColour) converts back
// to the same word.
inline constexpr uint16_t kOpaqueRedWord = 0xE020;  // 11100 000001 00000

// The rules every plain word goes through before a packet stores it: the
// key rule, and the transparent word of an opaque colour moved aside.
constexpr uint16_t ReplaceReservedWords(uint16_t word) {
    return word == kTransparentWord ? kOpaqueRedWord : ReplaceKeyWord(word);
}

// The word a packet stores for an opaque colour.
constexpr uint16_t ToStoredWord(uint32_t colour) { return ReplaceReservedWords(ToPixelWord(colour)); }

// A channel of `bits` bits (5 or 6) widened to 8 by repeating its top bits:
// 0 stays 0 and the largest value becomes 255.
constexpr uint32_t WidenChannel(uint32_t value, int bits) { return value << (8 - bits) | value >> (2 * bits - 8); }

// The colour a stored word stands for, as 0x00BBGGRR: each channel widened to
// 8 bits, and the key colour for the transparent word. ToStoredWord gives
// every stored word back from its colour.
constexpr uint32_t ToColour(uint16_t word) {
    if (word == kTransparentWord) return kKeyColour;
    const uint32_t red = word >> 11, green = (word >> 5) & 63, blue = word & 31;
    return WidenChannel(blue, 5) << 16 | WidenChannel(green, 6) << 8 | WidenChannel(red, 5);
}

// The colour a stored word stands for with its alpha, 0xAABBGGRR, as an
// image unpacked from a packet shows it: opaque, except the transparent
// word, which is the key colour with alpha 0.
constexpr uint32_t ToColourWithAlpha(uint16_t word) {
    return ToColour(word) | (word == kTransparentWord ? 0 : 0xFF000000u);
}

// Ordered dithering. An 8-bit channel lies between two neighbouring levels
// of its 5- or 6-bit channel, as ToColour widens them, at a share of the way
// from the lower to the upper. A pixel takes the upper level when that share
// is above the threshold of its place in the image, in a Bayer matrix
// anchored at the image's top left corner. Over each 8 x 8 block the levels
// then average out to the colour itself, so gradients do not band; a colour
// that a level shows exactly (black, white, any colour ToColour gives) stays
// that level everywhere; and a pixel's word depends on its colour and its
// place alone, so a sprite, a tile or a frame converts the same wherever in
// the file it is read from.

// The 8 x 8 Bayer matrix: thresholds 0..63, each once, spread so that every
// share of n/64 lights n evenly scattered pixels of the block.
inline constexpr uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

// An 8-bit channel value as its lower level and its share, in 64ths, of the
// way to the next level up (0 on a level, so 255 never goes up).
struct DitherStep {
    uint8_t level;
    uint8_t share;
};

constexpr std::array<DitherStep, 256> MakeDitherSteps(int bits) {
    std::array<DitherStep, 256> steps{};
    uint32_t level = 0;
    for (uint32_t value = 0; value < 256; ++value) {
        while (level + 1 < (1u << bits) && WidenChannel(level + 1, bits) <= value) ++level;
        const uint32_t low = WidenChannel(level, bits);
        const uint32_t span = level + 1 < (1u << bits) ? WidenChannel(level + 1, bits) - low : 1;
        steps[value] = {static_cast<uint8_t>(level), static_cast<uint8_t>(((value - low) * 128 + span) / (2 * span))};
    }
    return steps;
}
inline constexpr std::array<DitherStep, 256> kDitherSteps5 = MakeDitherSteps(5);
inline constexpr std::array<DitherStep, 256> kDitherSteps6 = MakeDitherSteps(6);

// The dithered word of a colour at (x, y), before the key rule.
constexpr uint16_t ToDitheredPixelWord(uint32_t colour, size_t x, size_t y) {
    const uint32_t threshold = kBayer8[y & 7][x & 7];
    auto level = [threshold](const DitherStep& step) { return step.level + (step.share > threshold ? 1u : 0u); };
    return static_cast<uint16_t>(level(kDitherSteps5[colour & 0xFF]) << 11 |
                                 level(kDitherSteps6[(colour >> 8) & 0xFF]) << 5 |
                                 level(kDitherSteps5[(colour >> 16) & 0xFF]));
}

// The word a packet stores for an opaque colour at (x, y) when dithering.
// The key rule goes by the plain word, as without dithering; and a dithered
// word that would read as transparent or as the key (kTransparentWord,
// kKeyColourWord) gives way to the word the colour stores undithered
// (ToStoredWord), which is neither. So only the key colour's pixels come out
// transparent, dithered or not.
constexpr uint16_t ToDitheredStoredWord(uint32_t colour, size_t x, size_t y) {
    const uint16_t plain = ToStoredWord(colour);
    if (plain == kTransparentWord) return kTransparentWord;  // the key colour
    const uint16_t word = ToDitheredPixelWord(colour, x, y);
    return word == kKeyColourWord || word == kTransparentWord ? plain : word;
}
