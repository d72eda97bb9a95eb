// The colours of a stored PNG row. The rules are listed in png_samples.h.
//
// A stored row holds `width` pixels of `channels` samples each, big-endian,
// with no padding between pixels:
//
//   colour type   channels   depths        samples of a pixel
//   0 grey        1          1 2 4 8 16    Y
//   2 RGB         3          8 16          R G B
//   3 palette     1          1 2 4 8       index
//   4 grey+alpha  2          8 16          Y A
//   6 RGB+alpha   4          8 16          R G B A
//
// Samples narrower than a byte are packed from the high bit: at 2 bits the
// byte 0b11'10'01'00 holds the samples 3, 2, 1, 0 in that order.
//
// Each layout has its own loop, chosen once per call; inside it every pixel
// takes the same path. 8-bit RGB + alpha is the common case of sprites, and
// its bytes R G B A are already a little-endian 0xAABBGGRR.
#include "image/png_samples.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kOpaque = 0xFF000000;

int Channels(int colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;  // grey, palette
    }
}

constexpr uint32_t MakeColour(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
    return red | green << 8 | blue << 16 | alpha << 24;
}

constexpr uint32_t GreyColour(uint32_t grey, uint32_t alpha) { return MakeColour(grey, grey, grey, alpha); }

uint16_t ReadBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The sample of pixel x in a row of `bits`-bit samples (1, 2, 4 or 8).
unsigned PackedSample(const uint8_t* row, size_t x, unsigned bits) {
    const size_t bit = x * bits;
    const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

// Grey of 1, 2, 4 or 8 bits, widened to 8 bits exactly: full scale stays
// full scale (x255, x85, x17, x1).
void GreyRow(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours) {
    const unsigned bits = static_cast<unsigned>(layout.bitDepth);
    const unsigned scale = 255 / ((1u << bits) - 1);
    const unsigned key = layout.hasKey ? layout.keyGrey : 0x10000;  // 0x10000 matches no sample
    for (size_t i = 0; i < count; ++i) {
        const unsigned sample = PackedSample(row, from + i, bits);
        colours[i] = GreyColour(sample * scale, sample == key ? 0 : 255);
    }
}

void Grey16Row(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours) {
    const uint8_t* in = row + 2 * from;
    for (size_t i = 0; i < count; ++i, in += 2) {
        const bool keyed = layout.hasKey && ReadBe16(in) == layout.keyGrey;
        colours[i] = GreyColour(in[0], keyed ? 0 : 255);
    }
}

void PaletteRow(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours) {
    const unsigned bits = static_cast<unsigned>(layout.bitDepth);
    const unsigned entries = static_cast<unsigned>(layout.paletteSize);
    for (size_t i = 0; i < count; ++i) {
        const unsigned index = bits == 8 ? row[from + i] : PackedSample(row, from + i, bits);
        colours[i] = index < entries ? layout.palette[index] : kOpaque;
    }
}

void RgbRow(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours) {
    const uint8_t* in = row + 3 * from;
    for (size_t i = 0; i < count; ++i, in += 3) {
        const bool keyed = layout.hasKey && in[0] == layout.keyRed && in[1] == layout.keyGreen && in[2] == layout.keyBlue;
        colours[i] = MakeColour(in[0], in[1], in[2], keyed ? 0 : 255);
    }
}

void Rgb16Row(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours) {
    const uint8_t* in = row + 6 * from;
    for (size_t i = 0; i < count; ++i, in += 6) {
        const bool keyed = layout.hasKey && ReadBe16(in) == layout.keyRed && ReadBe16(in + 2) == layout.keyGreen &&
                           ReadBe16(in + 4) == layout.keyBlue;
        colours[i] = MakeColour(in[0], in[2], in[4], keyed ? 0 : 255);
    }
}

// Grey + alpha and RGB + alpha: `step` bytes per sample, the high byte kept.
void GreyAlphaRow(const uint8_t* row, size_t step, size_t from, size_t count, uint32_t* colours) {
    const uint8_t* in = row + 2 * step * from;
    for (size_t i = 0; i < count; ++i, in += 2 * step) colours[i] = GreyColour(in[0], in[step]);
}

void RgbAlphaRow(const uint8_t* row, size_t step, size_t from, size_t count, uint32_t* colours) {
    const uint8_t* in = row + 4 * step * from;
    if (step == 1 && std::endian::native == std::endian::little) {
        std::memcpy(colours, in, 4 * count);
        return;
    }
    for (size_t i = 0; i < count; ++i, in += 4 * step)
        colours[i] = MakeColour(in[0], in[step], in[2 * step], in[3 * step]);
}

}  // namespace

size_t PngRowBytes(const PngLayout& layout) {
    const uint64_t bits = uint64_t{layout.width} * static_cast<unsigned>(Channels(layout.colourType)) *
                          static_cast<unsigned>(layout.bitDepth);
    return static_cast<size_t>((bits + 7) / 8);
}

void PngRowToColours(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours) {
    const bool wide = layout.bitDepth == 16;
    switch (layout.colourType) {
        case 0:
            if (wide)
                Grey16Row(layout, row, from, count, colours);
            else
                GreyRow(layout, row, from, count, colours);
            break;
        case 2:
            if (wide)
                Rgb16Row(layout, row, from, count, colours);
            else
                RgbRow(layout, row, from, count, colours);
            break;
        case 3: PaletteRow(layout, row, from, count, colours); break;
        case 4: GreyAlphaRow(row, wide ? 2 : 1, from, count, colours); break;
        case 6: RgbAlphaRow(row, wide ? 2 : 1, from, count, colours); break;
    }
}
