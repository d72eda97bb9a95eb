// Pixels as every image hands them over: the colour value, the transparency
// key, and the most pixels an image may have.
#pragma once

#include <cstdint>

// Colour values are 0xAABBGGRR: red in the low byte, then green and blue.
// The top byte is the pixel's alpha (255 = opaque) in an image that has
// alpha, and 0, meaning nothing, in one that has not.

// Images larger than this are refused before any pixel storage is allocated:
// 2^28 pixels (16384 x 16384) keep every working buffer below 1 GiB. No
// packet holds more pixels than this either.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The transparency key, RGB(255,0,255) as 0x00BBGGRR: pixels of this colour
// come out transparent, and so do pixels that a file leaves unwritten.
inline constexpr uint32_t kKeyColour = 0x00FF00FF;

// The colour of a pixel stored as the bytes B, G, R (24-bit BMP rows).
constexpr uint32_t BgrColour(const uint8_t* bgr) {
    return uint32_t{bgr[2]} | uint32_t{bgr[1]} << 8 | uint32_t{bgr[0]} << 16;
}
