// The 32-bit BMP that tsatool unpacks a packet into, which pixbake reads back
// into the same packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_buffer.h"

// The file header and the 124-byte info header in front of the pixels.
inline constexpr size_t kUnpackedHeadersSize = 14 + 124;

// Appends a width x height 32-bit BMP of the words (row-major from the top
// row) to out: a 124-byte header with bit fields for red, green, blue and
// alpha, rows stored bottom-up, each pixel the colour its word stands for
// (ToColour), opaque, except the transparent word, which gets alpha 0. An
// empty image (0 x 0) is written as no bytes at all, which is what pixbake
// reads as empty. An image of more than kMaxPixels pixels, which pixbake
// would refuse, throws Exception and writes nothing.
void WriteUnpackedBmp(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out);
