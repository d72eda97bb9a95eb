// The colours of a PNG row as the file stores it. Both PNG decoders (libspng
// on Linux, the system's codecs on Windows) hand over rows in this form and
// leave the colours to this file, so that every system gives the same words:
//
//   - colours as stored: gamma, chromaticities, colour profiles, significant
//     bits and the background colour change nothing;
//   - grey becomes R = G = B, 1-, 2- and 4-bit samples scaled exactly
//     (x255, x85, x17);
//   - 16-bit samples keep their high byte;
//   - a palette entry carries its tRNS alpha; a grey or RGB sample equal to
//     the tRNS value, compared at full depth, has alpha 0; everything else
//     without an alpha channel is opaque.
#pragma once

#include <cstddef>
#include <cstdint>

// What the rows of a PNG hold, from its IHDR, PLTE and tRNS chunks.
struct PngLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    int colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha
    int bitDepth = 8;    // 1, 2, 4, 8 or 16, as the colour type allows
    bool interlaced = false;
    // Palette entries as 0xAABBGGRR, alpha from tRNS (255 where it gives none).
    uint32_t palette[256] = {};
    int paletteSize = 0;
    // A grey (type 0) or RGB (type 2) image's tRNS value, at full depth.
    bool hasKey = false;
    uint16_t keyGrey = 0, keyRed = 0, keyGreen = 0, keyBlue = 0;
};

// The bytes of one stored row: width x channels x depth bits, rounded up.
size_t PngRowBytes(const PngLayout& layout);

// Writes the colours (0xAABBGGRR) of `count` pixels of one stored row from
// column `from` on. `row` is the row as unfiltered: samples big-endian,
// samples narrower than a byte packed from the high bit. A palette index past
// the palette's end is opaque black.
void PngRowToColours(const PngLayout& layout, const uint8_t* row, size_t from, size_t count, uint32_t* colours);
