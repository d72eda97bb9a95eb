// The 32-bit BMP: headers written field by field, then the rows bottom-up.
#include "image/bmp_writer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/little_endian.h"

namespace {

// A colour, 0xAABBGGRR, as a pixel under the masks below: 0xAARRGGBB.
uint32_t BmpPixel(uint32_t colour) {
    // Moves red from the low byte to bits 16 to 23 and blue the other way, keeping green and
    // alpha: 0x80112233 becomes 0x80332211.
    return (colour & 0xFF000000u) | (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

}  // namespace

void WriteBmp32(const ImageReader& image, ByteBuffer& out) {
    const uint64_t width = static_cast<uint64_t>(image.Width()), height = static_cast<uint64_t>(image.Height());
    const uint64_t pixels = width * height;
    // An image with either side 0 appends nothing and leaves out as it was.
    if (pixels == 0) return;
    if (pixels > kMaxPixels) {
        throw Exception(std::to_string(pixels) + " pixels are more than pixbake reads back (the limit is " +
                        std::to_string(kMaxPixels) + " pixels)");
    }

    const size_t columns = static_cast<size_t>(width);
    std::vector<uint32_t> row(columns);
    // out may already hold bytes; the file is appended after them, so every offset below is
    // relative to start.
    const size_t start = out.Size();
    const size_t total = kBmp32HeadersSize + 4 * pixels;  // below 2^31: pixels <= 2^28
    out.SetSize(start + total);
    uint8_t* const file = out.Memory() + start;
    // Every header field not set below, such as the colour counts and the profile fields, stays 0.
    std::memset(file, 0, kBmp32HeadersSize);

    file[0] = 'B';
    file[1] = 'M';
    WriteLe32(file + 2, static_cast<uint32_t>(total));
    WriteLe32(file + 10, static_cast<uint32_t>(kBmp32HeadersSize));

    uint8_t* const info = file + 14;
    // A size of 124 makes this a version 5 info header, whose bit fields, colour space and intent
    // follow.
    WriteLe32(info + 0, 124);
    WriteLe32(info + 4, static_cast<uint32_t>(width));
    WriteLe32(info + 8, static_cast<uint32_t>(height));  // positive: bottom-up
    WriteLe16(info + 12, 1);                             // planes
    WriteLe16(info + 14, 32);                            // bits per pixel
    WriteLe32(info + 16, 3);                             // bit fields
    WriteLe32(info + 20, static_cast<uint32_t>(4 * pixels));
    WriteLe32(info + 24, 2835);  // 72 dots per inch
    WriteLe32(info + 28, 2835);
    WriteLe32(info + 40, 0x00FF0000);  // red
    WriteLe32(info + 44, 0x0000FF00);  // green
    WriteLe32(info + 48, 0x000000FF);  // blue
    WriteLe32(info + 52, 0xFF000000);  // alpha
    WriteLe32(info + 56, 0x73524742);  // colour space "sRGB"
    WriteLe32(info + 108, 4);          // rendering intent: pictures

    // Colours of an image without alpha have a top byte of 0; OR-ing 0xFF000000 into each makes it
    // opaque, while real alpha passes through untouched.
    const uint32_t opaque = image.HasAlpha() ? 0 : 0xFF000000u;
    uint8_t* at = file + kBmp32HeadersSize;
    // y runs from height - 1 down to 0, and the test before the decrement stops at 0 without
    // wrapping the unsigned count.
    for (size_t y = static_cast<size_t>(height); y-- > 0;) {
        image.ReadRow(static_cast<int>(y), 0, columns, row.data());
        // Four bytes a pixel keep each row a multiple of 4 bytes, so rows need no padding.
        for (size_t x = 0; x < columns; ++x, at += 4) WriteLe32(at, BmpPixel(row[x] | opaque));
    }
}
