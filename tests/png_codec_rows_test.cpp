// Rows in a decoder's pixel format turned back into stored PNG rows: every
// stored layout against every pixel format the Windows codecs name, those
// that hold the samples exactly turned back byte for byte, the others refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/png_codec_rows.h"
#include "image/png_samples.h"
#include "platform/errors.h"
#include "tests/expect_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

const CodecPixelFormat kFormats[] = {
    {"BlackWhite", "Y", 1},  {"2bppGray", "Y", 2},     {"4bppGray", "Y", 4},       {"8bppGray", "Y", 8},
    {"16bppGray", "Y", 16},  {"1bppIndexed", "I", 1},  {"2bppIndexed", "I", 2},    {"4bppIndexed", "I", 4},
    {"8bppIndexed", "I", 8}, {"24bppBGR", "BGR", 8},   {"24bppRGB", "RGB", 8},     {"32bppBGRA", "BGRA", 8},
    {"32bppRGBA", "RGBA", 8}, {"48bppRGB", "RGB", 16}, {"48bppBGR", "BGR", 16},    {"64bppRGBA", "RGBA", 16},
    {"64bppBGRA", "BGRA", 16},
};

struct Stored {
    int colourType, depth;
    const char* channels;  // as stored
    const char* accepted;  // the formats it is turned back from
};

const Stored kStored[] = {
    {0, 1, "Y", "BlackWhite"},
    {0, 2, "Y", "2bppGray"},
    {0, 4, "Y", "4bppGray"},
    {0, 8, "Y", "8bppGray 24bppBGR 24bppRGB 32bppBGRA 32bppRGBA"},
    {0, 16, "Y", "16bppGray 48bppRGB 48bppBGR 64bppRGBA 64bppBGRA"},
    {3, 1, "I", "1bppIndexed"},
    {3, 2, "I", "2bppIndexed"},
    {3, 4, "I", "4bppIndexed"},
    {3, 8, "I", "8bppIndexed"},
    {2, 8, "RGB", "24bppBGR 24bppRGB 32bppBGRA 32bppRGBA"},
    {2, 16, "RGB", "48bppRGB 48bppBGR 64bppRGBA 64bppBGRA"},
    {4, 8, "YA", "32bppBGRA 32bppRGBA"},
    {4, 16, "YA", "64bppRGBA 64bppBGRA"},
    {6, 8, "RGBA", "32bppBGRA 32bppRGBA"},
    {6, 16, "RGBA", "64bppRGBA 64bppBGRA"},
};

bool Accepts(const Stored& stored, const std::string& format) {
    std::istringstream names(stored.accepted);
    std::string name;
    while (names >> name)
        if (name == format) return true;
    return false;
}

// The decoder's row for a stored row of 8- or 16-bit samples: each of its
// channels from the stored one of that name, grey in every colour channel,
// alpha opaque where nothing is stored; 16-bit samples little-endian.
Bytes CodecRowOf(const Stored& stored, const CodecPixelFormat& format, const Bytes& row, size_t width) {
    const std::string from = stored.channels, to = format.channels;
    const size_t bytes = static_cast<size_t>(stored.depth / 8);
    Bytes codec;
    for (size_t x = 0; x < width; ++x) {
        for (char channel : to) {
            size_t at = from.find(channel);
            if (at == std::string::npos && channel != 'A') at = from.find('Y');
            for (size_t b = bytes; b-- > 0;) {
                const uint8_t* sample = row.data() + (x * from.size() + at) * bytes;
                codec.push_back(at == std::string::npos ? uint8_t{0xFF} : sample[b]);
            }
        }
    }
    return codec;
}

TEST(PngCodecRows, EveryLayoutFromEveryFormatThatHoldsIt) {
    const size_t width = 5;  // packed rows end inside a byte
    for (const Stored& stored : kStored) {
        PngLayout layout;
        layout.width = width;
        layout.height = 1;
        layout.colourType = stored.colourType;
        layout.bitDepth = stored.depth;
        Bytes row(PngRowBytes(layout));
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 167 + 13);

        for (const CodecPixelFormat& format : kFormats) {
            SCOPED_TRACE(std::to_string(stored.depth) + "-bit " + stored.channels + " from " + format.name);
            if (!Accepts(stored, format.name)) {
                const std::string refusal =
                    InvalidGraphicError(GraphicCause::UnsupportedDepth, "PNG image is not supported");
                EXPECT_TRUE(ErrorOf([&] { MakeCodecRowRecipe(layout, format); }).starts_with(refusal));
                continue;
            }
            const CodecRowRecipe recipe = MakeCodecRowRecipe(layout, format);
            // Rows of 8 bits or fewer a pixel in the stored order are used as they come.
            EXPECT_EQ(recipe.asStored, std::string(format.channels) == stored.channels && stored.depth <= 8);
            if (recipe.asStored) {
                EXPECT_EQ(recipe.codecRowBytes, row.size());
                continue;
            }
            const Bytes codec = CodecRowOf(stored, format, row, width);
            EXPECT_EQ(recipe.codecRowBytes, codec.size());
            Bytes back(row.size(), 0xEE);
            CodecRowToStored(recipe, codec.data(), width, back.data());
            EXPECT_EQ(back, row);
        }
    }
}

TEST(PngCodecRows, RefusalNamesTheFormatAndTheImage) {
    PngLayout layout;
    layout.width = 3;
    layout.colourType = 6;
    layout.bitDepth = 16;
    EXPECT_EQ(ErrorOf([&] { MakeCodecRowRecipe(layout, {"32bppBGRA", "BGRA", 8}); }),
              InvalidGraphicError(GraphicCause::UnsupportedDepth,
                                  "PNG image is not supported (the system's decoder gives its pixels in 32bppBGRA "
                                  "for 16-bit RGB + alpha)"));
    layout.colourType = 4;
    layout.bitDepth = 8;
    EXPECT_EQ(ErrorOf([&] { MakeCodecRowRecipe(layout, {"24bppBGR", "BGR", 8}); }),
              InvalidGraphicError(GraphicCause::UnsupportedDepth,
                                  "PNG image is not supported (the system's decoder gives its pixels in 24bppBGR "
                                  "for 8-bit grey + alpha)"));
}

}  // namespace
