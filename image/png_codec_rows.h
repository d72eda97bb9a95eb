// Rows of a PNG as a system's decoder hands them over, turned back into the
// stored rows of png_samples.h. The Windows build's decoder (the system's
// codecs) gives each image in a pixel format of its own: grey and palette
// images as stored, colour with its channels reordered (BGR), grey + alpha
// widened to RGB + alpha, 16-bit samples little-endian. Turned back exactly,
// the rows give the colours they give on every other system. This is plain
// code, built and tested everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/png_samples.h"

// A pixel format of the decoder: its channels in memory order (Y grey, I
// palette index, R, G, B, A), each `sampleBits` wide; 16-bit samples are
// little-endian, narrower ones packed from the high bit. `name` is for
// messages.
struct CodecPixelFormat {
    const char* name;
    const char* channels;
    int sampleBits;
};

// How rows of a decoder's pixel format become stored rows: either they
// already are, or each stored sample is taken from a channel of the
// decoder's pixel (grey from any colour channel).
struct CodecRowRecipe {
    bool asStored = false;
    size_t codecRowBytes = 0;  // the bytes of one row in the decoder's format
    // When not asStored (8- and 16-bit samples only):
    size_t codecPixelBytes = 0;
    size_t storedChannels = 0;
    size_t sampleBytes = 0;  // 1 or 2
    size_t from[4] = {};     // the decoder's channel for each stored one
};

// The recipe for the layout's rows in the format. Throws EInvalidGraphic
// (UnsupportedDepth) "PNG image is not supported (the system's decoder gives
// its pixels in <name> for 16-bit RGB)" when they cannot be turned back
// exactly: samples of another depth, or a stored channel the format lacks.
CodecRowRecipe MakeCodecRowRecipe(const PngLayout& layout, const CodecPixelFormat& format);

// Writes the stored row (PngRowBytes(layout) bytes) of a decoder's row of
// `width` pixels. Only for a recipe that is not asStored.
void CodecRowToStored(const CodecRowRecipe& recipe, const uint8_t* codec, size_t width, uint8_t* stored);
