// The unpacked BMP: headers written field by field, then the rows bottom-up.
#include "image/bmp_writer.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "image/image.h"
#include "platform/errors.h"

namespace {

void PutU16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* at, uint32_t value) {
    PutU16(at, value & 0xFFFF);
    PutU16(at + 2, value >> 16);
}

}  // namespace

void WriteUnpackedBmp(const std::vector<uint16_t>& words, PacketSize size, ByteBuffer& out) {
    const uint64_t pixels = words.size();
    if (pixels == 0) return;
    if (pixels > kMaxPixels) {
        throw Exception(std::to_string(pixels) + " pixels are more than pixbake reads back (the limit is " +
                        std::to_string(kMaxPixels) + " pixels)");
    }
    if (size.width * size.height != pixels) throw std::logic_error("WriteUnpackedBmp: size does not match");

    const size_t start = out.Size();
    const size_t total = kUnpackedHeadersSize + 4 * pixels;  // below 2^31: pixels <= 2^28
    out.SetSize(start + total);
    uint8_t* const file = out.Memory() + start;
    std::memset(file, 0, kUnpackedHeadersSize);

    file[0] = 'B';
    file[1] = 'M';
    PutU32(file + 2, static_cast<uint32_t>(total));
    PutU32(file + 10, static_cast<uint32_t>(kUnpackedHeadersSize));

    uint8_t* const info = file + 14;
    PutU32(info + 0, 124);
    PutU32(info + 4, static_cast<uint32_t>(size.width));
    PutU32(info + 8, static_cast<uint32_t>(size.height));  // positive: bottom-up
    PutU16(info + 12, 1);                                  // planes
    PutU16(info + 14, 32);                                 // bits per pixel
    PutU32(info + 16, 3);                                  // bit fields
    PutU32(info + 20, static_cast<uint32_t>(4 * pixels));
    PutU32(info + 24, 2835);  // 72 dots per inch
    PutU32(info + 28, 2835);
    PutU32(info + 40, 0x00FF0000);  // red
    PutU32(info + 44, 0x0000FF00);  // green
    PutU32(info + 48, 0x000000FF);  // blue
    PutU32(info + 52, 0xFF000000);  // alpha
    PutU32(info + 56, 0x73524742);  // colour space "sRGB"
    PutU32(info + 108, 4);          // rendering intent: pictures

    const size_t width = static_cast<size_t>(size.width);
    const size_t height = static_cast<size_t>(size.height);
    uint8_t* at = file + kUnpackedHeadersSize;
    for (size_t y = height; y-- > 0;) {
        const uint16_t* row = words.data() + y * width;
        for (size_t x = 0; x < width; ++x, at += 4) PutU32(at, UnpackedColour(row[x]));
    }
}
