// A pixel as a packet stores it: the 5-6-5 word of a colour and the colour a
// word stands for, the transparency key, and the most pixels an image or a
// packet may have. The converter, the BMP reader and writer and tsatool all
// take these rules from here.
#pragma once

#include <cstdint>

// Images larger than this are refused before any pixel storage is allocated:
// 2^28 pixels (16384 x 16384) keep every working buffer below 1 GiB. No
// packet holds more pixels than this either.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The transparency key, RGB(255,0,255) as 0x00BBGGRR: pixels of this colour
// come out transparent, and so do pixels that a file leaves unwritten.
inline constexpr uint32_t kKeyColour = 0x00FF00FF;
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

// The word a packet stores for a colour.
constexpr uint16_t ToStoredWord(uint32_t colour) { return ReplaceKeyWord(ToPixelWord(colour)); }

// The colour a stored word stands for, as 0x00BBGGRR: each channel widened to
// 8 bits by repeating its top bits, and the key colour for the transparent
// word. ToStoredWord gives every stored word back from its colour.
constexpr uint32_t ToColour(uint16_t word) {
    if (word == kTransparentWord) return kKeyColour;
    const uint32_t red = word >> 11, green = (word >> 5) & 63, blue = word & 31;
    return (blue << 3 | blue >> 2) << 16 | (green << 2 | green >> 4) << 8 | (red << 3 | red >> 2);
}
