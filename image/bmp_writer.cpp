// The unpacked BMP: headers written field by field, then the rows bottom-up.
#include "image/bmp_writer.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "packet/pixel_word.h"
#include "platform/errors.h"
#include "platform/little_endian.h"

namespace {

// The word's pixel under the masks below: 0xAARRGGBB.
uint32_t BmpPixel(uint16_t word) {
    const uint32_t colour = ToColour(word);  // 0x00BBGGRR
    const uint32_t alpha = word == kTransparentWord ? 0 : 0xFF000000u;
    return alpha | (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

}  // namespace

void WriteUnpackedBmp(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out) {
    const uint64_t pixels = words.size();
    if (pixels == 0) return;
    if (pixels > kMaxPixels) {
        throw Exception(std::to_string(pixels) + " pixels are more than pixbake reads back (the limit is " +
                        std::to_string(kMaxPixels) + " pixels)");
    }
    if (width * height != pixels) throw std::logic_error("WriteUnpackedBmp: size does not match");

    const size_t start = out.Size();
    const size_t total = kUnpackedHeadersSize + 4 * pixels;  // below 2^31: pixels <= 2^28
    out.SetSize(start + total);
    uint8_t* const file = out.Memory() + start;
    std::memset(file, 0, kUnpackedHeadersSize);

    file[0] = 'B';
    file[1] = 'M';
    WriteLe32(file + 2, static_cast<uint32_t>(total));
    WriteLe32(file + 10, static_cast<uint32_t>(kUnpackedHeadersSize));

    uint8_t* const info = file + 14;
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

    const size_t columns = static_cast<size_t>(width);
    uint8_t* at = file + kUnpackedHeadersSize;
    for (size_t y = static_cast<size_t>(height); y-- > 0;) {
        const uint16_t* row = words.data() + y * columns;
        for (size_t x = 0; x < columns; ++x, at += 4) WriteLe32(at, BmpPixel(row[x]));
    }
}
