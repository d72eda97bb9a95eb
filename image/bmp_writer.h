// An image as a 32-bit BMP with alpha, the file that `tsatool unpack` makes
// of a packet and that pixbake reads back.
#pragma once

#include <cstddef>

#include "image/image.h"
#include "platform/byte_buffer.h"

// The file header and the 124-byte info header in front of the pixels.
inline constexpr size_t kBmp32HeadersSize = 14 + 124;

// Appends the image to out as a 32-bit BMP: a 124-byte header with bit
// fields for red, green, blue and alpha, rows stored bottom-up, each pixel
// its colour with its alpha (opaque in an image without alpha). An empty
// image (0 x 0) is written as no bytes at all, which is what pixbake reads
// as empty. An image of more than kMaxPixels pixels, which pixbake would
// refuse, throws Exception and writes nothing.
void WriteBmp32(const ImageReader& image, ByteBuffer& out);
