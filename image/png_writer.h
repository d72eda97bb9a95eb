// The 8-bit RGB + alpha PNG that `tsatool unpack --png` writes: the picture
// with real transparency, which any viewer shows and pixbake converts back
// into the same packet. The system's encoder compresses it: libspng
// (png_writer_spng.cpp), or the system's codecs on Windows
// (png_writer_wic.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "packet/pixel_word.h"
#include "platform/byte_buffer.h"

// The pixel a word stands for in the unpacked PNG, 0xAABBGGRR (the bytes R,
// G, B, A in memory order on a little-endian machine): the colour its word
// stands for (ToColour), opaque, except the transparent word, whose pixel has
// alpha 0 (and the key colour).
constexpr uint32_t UnpackedPngPixel(uint16_t word) {
    return ToColour(word) | (word == kTransparentWord ? 0 : 0xFF000000u);
}

// Appends a width x height PNG of the words (row-major from the top row) to
// out, every pixel UnpackedPngPixel of its word. An empty image (0 x 0) is
// written as no bytes at all, which is what pixbake reads as empty (a PNG
// cannot be 0 pixels wide). `words` holds width x height words, no more than
// kMaxPixels, as every packet does. Throws Exception with the encoder's
// reason should it fail, std::bad_alloc when memory runs out.
void WriteUnpackedPng(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out);
