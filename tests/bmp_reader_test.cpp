// BmpReader against files made by the test writer: what each accepted variant
// decodes to, and how each refused one fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/bmp_reader.h"
#include "platform/errors.h"
#include "tests/bmp_writer.h"
#include "tests/expect_error.h"

namespace {

using bmptest::BmpRecipe;
using bmptest::MakeBmp;
using Bytes = std::vector<uint8_t>;
using Colours = std::vector<uint32_t>;

// Colours as the loader reports them: 0x00BBGGRR.
constexpr uint32_t R = 0x0000FF;
constexpr uint32_t G = 0x00FF00;
constexpr uint32_t B = 0xFF0000;
constexpr uint32_t C = 0x563412;  // red 0x12, green 0x34, blue 0x56
constexpr uint32_t W = 0xFFFFFF;
constexpr uint32_t K = kKeyColour;
const Colours kPalette = {R, G, B, C};

struct Image {
    int width = -1;
    int height = -1;
    Colours colours;  // top row first
};

Image ReadAll(const BmpReader& bitmap) {
    Image image{bitmap.Width(), bitmap.Height(), {}};
    image.colours.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        bitmap.ReadRow(y, image.colours.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width));
    return image;
}

Image Decode(const Bytes& bytes) {
    BmpReader bitmap;
    bitmap.LoadFromMemory(bytes.data(), bytes.size());
    return ReadAll(bitmap);
}

// "no error", or what loading the bytes raised.
std::string LoadError(const Bytes& bytes) {
    return ErrorOf([&] {
        BmpReader bitmap;
        bitmap.LoadFromMemory(bytes.data(), bytes.size());
    });
}

// A file in the temporary folder for this process alone: ctest runs each
// test at every vector level side by side.
std::string TempPath(const std::string& name) { return testing::TempDir() + std::to_string(getpid()) + "_" + name; }

const std::string kShort = std::string("EReadError: ") + kMsgStreamRead;
const std::string kFine = "no error";

Bytes Rle(int width, int height, uint16_t bits, Bytes codes) {
    BmpRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.bitsPerPixel = bits;
    recipe.compression = bits == 8 ? 1 : 2;
    recipe.palette = kPalette;
    recipe.data = std::move(codes);
    return MakeBmp(recipe);
}

std::string Hex(const Colours& colours) {
    std::string text;
    char item[12];
    for (uint32_t c : colours) {
        std::snprintf(item, sizeof item, " %06X", c);
        text += item;
    }
    return text;
}

struct DecodeCase {
    const char* name;
    Bytes bytes;
    int width;
    int height;
    Colours expected;
};

void ExpectDecodes(const std::vector<DecodeCase>& cases) {
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_NO_THROW(image = Decode(c.bytes)) << LoadError(c.bytes);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(Hex(image.colours), Hex(c.expected));
    }
}

// Three wide so that every depth but 32 needs row padding; rows differ so a
// flipped image shows.
const Colours kSix = {R, G, B, C, 0, W};
const std::vector<uint32_t> kSixIndices = {0, 1, 2, 3, 4, 1};  // index 4 lies beyond the table
const Colours kSixIndexed = {R, G, B, C, 0, G};
const std::vector<uint32_t> kSix24 = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0, 0xFFFFFF};  // 0xRRGGBB
// 0x11AA is C cut to 5-6-5 (2, 13, 10); widened back it comes out as 0x10, 0x34, 0x52.
const std::vector<uint32_t> kSix565 = {0xF800, 0x07E0, 0x001F, 0x11AA, 0, 0xFFFF};
const Colours kSix565Colours = {R, G, B, 0x523410, 0, W};

}  // namespace

// clang-format off
TEST(Bitmap, AcceptedVariantsDecodeToTheirColours) {
    auto recipe = [](uint32_t headerSize, uint16_t bits, std::vector<uint32_t> pixels) {
        BmpRecipe s;
        s.width = 3;
        s.height = 2;
        s.headerSize = headerSize;
        s.bitsPerPixel = bits;
        s.pixels = std::move(pixels);
        if (bits <= 8) s.palette = kPalette;
        return s;
    };
    auto withMasks = [](BmpRecipe s, uint32_t compression, std::vector<uint32_t> masks) {
        s.compression = compression;
        s.masks = std::move(masks);
        return s;
    };
    BmpRecipe oneBit = recipe(40, 1, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0});
    oneBit.width = 9;  // a row that spills into a second byte
    BmpRecipe oneBitCore = oneBit;
    oneBitCore.headerSize = 12;
    const Colours oneBitColours = {G, R, R, R, R, R, R, R, G, R, G, G, G, G, G, G, G, R};
    BmpRecipe gap = recipe(40, 8, kSixIndices);
    gap.dataOffset = 54 + 16 + 100;

    const std::vector<uint32_t> masks565 = {0xF800, 0x07E0, 0x001F};
    const std::vector<uint32_t> x1555 = {0x7C00, 0x03E0, 0x001F, 0x8000 | 0x0A54, 0x8000, 0xFFFF};  // top bit plays no part
    const Colours x1555Colours = {R, G, B, 0xA59410, 0, W};
    // 32 bits: B G R x, with junk in x.
    const std::vector<uint32_t> bgrx = {0xAAFF0000, 0x0100FF00, 0xFF0000FF, 0x80123456, 0, 0x00FFFFFF};
    // Red in the low byte, blue in the third.
    const std::vector<uint32_t> xbgr = {0x000000FF, 0x0000FF00, 0x00FF0000, 0x00563412, 0, 0xFFFFFFFF};
    // The same, opaque, for the layouts that declare an alpha mask.
    std::vector<uint32_t> abgr;
    Colours opaqueSix;
    for (size_t i = 0; i < xbgr.size(); ++i) {
        abgr.push_back(xbgr[i] | 0xFF000000);
        opaqueSix.push_back(kSix[i] | 0xFF000000);
    }

    ExpectDecodes({
        {"1 bit",                      MakeBmp(oneBit), 9, 2, oneBitColours},
        {"1 bit, core header",         MakeBmp(oneBitCore), 9, 2, oneBitColours},
        {"4 bits",                     MakeBmp(recipe(40, 4, kSixIndices)), 3, 2, kSixIndexed},
        {"4 bits, core header",        MakeBmp(recipe(12, 4, kSixIndices)), 3, 2, kSixIndexed},
        {"8 bits",                     MakeBmp(recipe(40, 8, kSixIndices)), 3, 2, kSixIndexed},
        {"8 bits, core header",        MakeBmp(recipe(12, 8, kSixIndices)), 3, 2, kSixIndexed},
        {"8 bits, 64-byte header",     MakeBmp(recipe(64, 8, kSixIndices)), 3, 2, kSixIndexed},
        {"8 bits, 66-byte header",     MakeBmp(recipe(66, 8, kSixIndices)), 3, 2, kSixIndexed},
        {"8 bits, V5 header",          MakeBmp(recipe(124, 8, kSixIndices)), 3, 2, kSixIndexed},
        {"8 bits, gap before data",    MakeBmp(gap), 3, 2, kSixIndexed},
        {"16 bits, x1555",             MakeBmp(recipe(40, 16, x1555)), 3, 2, x1555Colours},
        {"16 bits, core header",       MakeBmp(recipe(12, 16, x1555)), 3, 2, x1555Colours},
        {"16 bits, masks after 40",    MakeBmp(withMasks(recipe(40, 16, kSix565), 3, masks565)), 3, 2, kSix565Colours},
        {"16 bits, masks in 52",       MakeBmp(withMasks(recipe(52, 16, kSix565), 3, masks565)), 3, 2, kSix565Colours},
        {"16 bits, masks in V4",       MakeBmp(withMasks(recipe(108, 16, kSix565), 3, masks565)), 3, 2, kSix565Colours},
        {"16 bits, masks in V5",       MakeBmp(withMasks(recipe(124, 16, kSix565), 3, masks565)), 3, 2, kSix565Colours},
        {"16 bits, masks in 64",       MakeBmp(withMasks(recipe(64, 16, kSix565), 3, masks565)), 3, 2, kSix565Colours},
        {"16 bits, masks ignored without compression 3",
                                       MakeBmp(withMasks(recipe(108, 16, x1555), 0, masks565)), 3, 2, x1555Colours},
        {"24 bits",                    MakeBmp(recipe(40, 24, kSix24)), 3, 2, kSix},
        {"24 bits, core header",       MakeBmp(recipe(12, 24, kSix24)), 3, 2, kSix},
        {"32 bits, fourth byte ignored", MakeBmp(recipe(40, 32, bgrx)), 3, 2, kSix},
        {"32 bits, default masks given", MakeBmp(withMasks(recipe(40, 32, bgrx), 3, {0xFF0000, 0xFF00, 0xFF})), 3, 2, kSix},
        {"32 bits, masks after 40",    MakeBmp(withMasks(recipe(40, 32, xbgr), 3, {0xFF, 0xFF00, 0xFF0000})), 3, 2, kSix},
        {"32 bits, masks in 56",       MakeBmp(withMasks(recipe(56, 32, abgr), 3, {0xFF, 0xFF00, 0xFF0000, 0xFF000000})), 3, 2, opaqueSix},
        {"32 bits, masks in V5",       MakeBmp(withMasks(recipe(124, 32, abgr), 3, {0xFF, 0xFF00, 0xFF0000, 0xFF000000})), 3, 2, opaqueSix},
        {"32 bits, alpha masks after 40", MakeBmp(withMasks(recipe(40, 32, abgr), 6, {0xFF, 0xFF00, 0xFF0000, 0xFF000000})), 3, 2, opaqueSix},
        {"16 bits, alpha masks in V5", MakeBmp(withMasks(recipe(124, 16, kSix565), 6, {0xF800, 0x07E0, 0x001F, 0})), 3, 2, kSix565Colours},
    });
}
// clang-format on

TEST(Bitmap, TopDownRowsEqualBottomUpRows) {
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        BmpRecipe recipe;
        recipe.width = 5;
        recipe.height = 3;
        recipe.bitsPerPixel = static_cast<uint16_t>(bits);
        if (bits <= 8) recipe.palette = kPalette;
        const uint32_t mask = bits >= 16 ? 0xFFFFFFFF : bits == 1 ? 1 : 3;  // indices within the table
        for (uint32_t i = 0; i < 15; ++i) recipe.pixels.push_back((i * 0x9E3779B9u >> 7) & mask);
        const Image bottomUp = Decode(MakeBmp(recipe));
        recipe.height = -3;
        const Image topDown = Decode(MakeBmp(recipe));
        EXPECT_EQ(topDown.height, 3);
        EXPECT_EQ(Hex(topDown.colours), Hex(bottomUp.colours));
    }
}

// 24-bit rows: every piece of each row, of every width up to a few of the
// word loops' steps, gives the colours of the file, and BgrBytes hands over
// the file's own B, G, R bytes of the same pixels. Other layouts have none.
TEST(Bitmap, TwentyFourBitRowsOfEveryWidthAndPiece) {
    for (int width = 1; width <= 40; ++width) {
        SCOPED_TRACE(width);
        Colours colours;
        for (uint32_t i = 0; i < static_cast<uint32_t>(2 * width); ++i)
            colours.push_back(i % 5 == 1 ? K : i % 7 == 3 ? 0xFB03FC : i * 0x9E3779B9u >> 8);
        BmpReader bitmap;
        const Bytes file = bmptest::MakeColourBmp(width, 2, colours);
        bitmap.LoadFromMemory(file.data(), file.size());
        for (int y = 0; y < 2; ++y) {
            const Colours row(colours.begin() + y * width, colours.begin() + (y + 1) * width);
            for (int from = 0; from < width; ++from) {
                SCOPED_TRACE("row " + std::to_string(y) + " from " + std::to_string(from));
                const Colours expected(row.begin() + from, row.end());
                Colours piece(expected.size());
                bitmap.ReadRow(y, static_cast<size_t>(from), piece.size(), piece.data());
                ASSERT_EQ(Hex(piece), Hex(expected));
                const uint8_t* bgr = bitmap.BgrBytes(y, static_cast<size_t>(from), expected.size());
                ASSERT_NE(bgr, nullptr);
                Colours fromBytes;
                for (size_t i = 0; i < expected.size(); ++i, bgr += 3)
                    fromBytes.push_back(uint32_t{bgr[2]} | uint32_t{bgr[1]} << 8 | uint32_t{bgr[0]} << 16);
                ASSERT_EQ(Hex(fromBytes), Hex(expected));
            }
        }
        EXPECT_THROW(bitmap.BgrBytes(2, 0, 1), std::out_of_range);
        EXPECT_THROW(bitmap.BgrBytes(0, 0, static_cast<size_t>(width) + 1), std::out_of_range);
    }
    BmpRecipe bgrx;
    bgrx.width = bgrx.height = 1;
    bgrx.bitsPerPixel = 32;
    bgrx.pixels = {0x123456};
    const Bytes file = MakeBmp(bgrx);
    BmpReader bitmap;
    bitmap.LoadFromMemory(file.data(), file.size());
    EXPECT_EQ(bitmap.BgrBytes(0, 0, 1), nullptr);
}

// A large 16-bit image looks its colours up in a table of every pixel value,
// a small one works each out: every value gives the same colour either way,
// for the usual masks and odd ones, and with alpha.
TEST(Bitmap, SixteenBitColoursDoNotDependOnTheImageSize) {
    const std::vector<std::vector<uint32_t>> maskSets = {
        {}, {0xF800, 0x07E0, 0x001F}, {0x000F, 0x0FF0, 0xF000}, {0x8001, 0x0, 0x7FFE}, {0x0F00, 0x00F0, 0x000F, 0xF000}};
    for (const auto& masks : maskSets) {
        SCOPED_TRACE(masks.empty() ? 0 : masks[0]);
        BmpRecipe recipe;
        recipe.bitsPerPixel = 16;
        recipe.compression = masks.empty() ? 0 : masks.size() == 4 ? 6 : 3;
        recipe.masks = masks;
        recipe.width = 256;
        for (uint32_t v = 0; v < 65536; ++v) recipe.pixels.push_back(v);
        recipe.height = 256;
        const Image whole = Decode(MakeBmp(recipe));
        // Below the table's size: each half on its own.
        Colours halves;
        recipe.height = 128;
        for (const size_t half : {0, 1}) {
            recipe.pixels.clear();
            for (uint32_t v = 0; v < 32768; ++v) recipe.pixels.push_back(static_cast<uint32_t>(half * 32768 + v));
            const Image image = Decode(MakeBmp(recipe));
            halves.insert(halves.end(), image.colours.begin(), image.colours.end());
        }
        ASSERT_EQ(whole.colours.size(), 65536u);
        EXPECT_EQ(Hex(whole.colours), Hex(halves));
    }
}

// Each case: masks, 32-bit pixel words, the colours they must give.
TEST(Bitmap, BitFieldChannelsScaleToEightBits) {
    struct Case {
        const char* name;
        uint16_t bits;
        std::vector<uint32_t> masks;
        std::vector<uint32_t> pixels;
        Colours expected;
    };
    const std::vector<Case> cases = {
        // Narrow channels repeat their bit pattern: 10000 -> 10000100, not 10000000.
        {"5-6-5", 16, {0xF800, 0x07E0, 0x001F}, {0x8410, 0xFFFF, 0x0001}, {0x848284, W, 0x080000}},
        {"5-5-5", 16, {0x7C00, 0x03E0, 0x001F}, {0x4210, 0x7FFF, 0x0400}, {0x848484, W, 0x000008}},
        // 2-10-10-10: the top 8 bits of each 10-bit channel.
        {"10 bits", 32, {0x3FF00000, 0x000FFC00, 0x000003FF},
         {0x3FF00000, 0x200FFC00 | 0x1FF, 0x0007FC00}, {0x0000FF, 0x7FFF80, 0x007F00}},
        {"1 bit", 32, {0x1, 0x2, 0x80000000}, {0x1, 0x2, 0x80000003, 0x0}, {R, G, W, 0}},
        {"zero masks", 32, {0, 0, 0}, {0xFFFFFFFF, 0x12345678}, {0, 0}},
        {"zero blue mask", 16, {0xFF00, 0x00FF, 0}, {0xFFFF, 0x1234}, {0x00FFFF, 0x003412}},
        // Mask 1010 spans three bits: the hole reads as 0 and stays in the value.
        {"non-contiguous", 32, {0b1010, 0, 0}, {0b1010, 0b1000, 0b0010, 0b0100}, {0xB6, 0x92, 0x24, 0}},
        {"overlapping", 32, {0xFF, 0xFF, 0xF0}, {0x12, 0xF0}, {0x111212, 0xFFF0F0}},
        {"whole word", 32, {0xFFFFFFFF, 0xFF000000, 0}, {0xAB000000, 0x7FFFFFFF}, {0x00ABAB, 0x007F7F}},
        {"mask above 16 bits", 16, {0xFF0000, 0xFF00, 0xFF}, {0xFFFF}, {0xFFFF00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpRecipe recipe;
        recipe.width = static_cast<int32_t>(c.pixels.size());
        recipe.bitsPerPixel = c.bits;
        recipe.compression = 3;
        recipe.masks = c.masks;
        recipe.pixels = c.pixels;
        EXPECT_EQ(Hex(Decode(MakeBmp(recipe)).colours), Hex(c.expected));
    }
}

// A bit-field image that declares an alpha mask gives each pixel's alpha in
// its colour's top byte, widened like the colours; a pixel of alpha 0 comes
// out as 0. An image whose every alpha is 0 is opaque, and one without an
// alpha mask, or with masks that its compression does not use, never has
// alpha, whatever its pixels' unused bits hold.
TEST(Bitmap, DeclaredAlphaComesWithTheColours) {
    struct Case {
        const char* name;
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        std::vector<uint32_t> masks;
        std::vector<uint32_t> pixels;
        bool hasAlpha;
        Colours expected;
    };
    const std::vector<uint32_t> argb = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    // 0xAARRGGBB: opaque red, green at 0x80, blue at 0x7F, C at alpha 0, black at 1, white.
    const std::vector<uint32_t> argbPixels = {0xFFFF0000, 0x8000FF00, 0x7F0000FF, 0x00123456, 0x01000000, 0xFFFFFFFF};
    const Colours argbColours = {0xFF0000FF, 0x8000FF00, 0x7FFF0000, 0, 0x01000000, 0xFFFFFFFF};
    const std::vector<uint32_t> unusedAlpha = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456, 0, 0x00FFFFFF};
    const std::vector<Case> cases = {
        {"V5, 8-8-8-8", 124, 32, 3, argb, argbPixels, true, argbColours},
        {"V4, 8-8-8-8", 108, 32, 3, argb, argbPixels, true, argbColours},
        {"56-byte header", 56, 32, 3, argb, argbPixels, true, argbColours},
        {"compression 6, masks after 40", 40, 32, 6, argb, argbPixels, true, argbColours},
        {"compression 6, masks in V5", 124, 32, 6, argb, argbPixels, true, argbColours},
        // Alpha in the low byte: not the usual layout, each channel from its table.
        {"8-8-8-8, alpha low", 124, 32, 3, {0xFF000000, 0xFF0000, 0xFF00, 0xFF},
         {0xFF0000FF, 0x00FF0080, 0x0000FF00}, true, {0xFF0000FF, 0x8000FF00, 0}},
        // Two alpha bits widen to 0, 0x55, 0xAA, 0xFF.
        {"10-10-10-2", 124, 32, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
         {0xFFF00000, 0x800FFC00, 0x400003FF, 0x3FFFFFFF}, true, {0xFF0000FF, 0xAA00FF00, 0x55FF0000, 0}},
        {"16 bits, 4-4-4-4", 124, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000},
         {0xFF00, 0x80F0, 0x1FFF, 0x0123}, true, {0xFF0000FF, 0x8800FF00, 0x11FFFFFF, 0}},
        {"16 bits, 1-5-5-5", 124, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000},
         {0xFC00, 0x83E0, 0x7FFF, 0x801F}, true, {0xFF0000FF, 0xFF00FF00, 0, 0xFFFF0000}},
        {"every alpha 0: opaque", 124, 32, 3, argb, unusedAlpha, false, kSix},
        {"16 bits, every alpha 0: opaque", 124, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000},
         {0x7C00, 0x03E0, 0x001F, 0x7FFF}, false, {R, G, B, W}},
        // A 10-bit alpha of 1 to 3 keeps its top 8 bits: 0.
        {"wide alpha below one step: opaque", 124, 32, 3, {0xFF, 0xFF00, 0x3F0000, 0xFFC00000},
         {0x004000FF, 0x00C0FF00, 0x00BF0000}, false, {R, G, B}},
        {"no alpha mask: the fourth byte plays no part", 40, 32, 0, {}, argbPixels, false, kSix},
        {"zero alpha mask", 124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0}, argbPixels, false, kSix},
        {"masks without compression 3 are not used", 124, 32, 0, argb, argbPixels, false, kSix},
        {"16 bits without masks: top bit plays no part", 124, 16, 0, {}, {0xFC00, 0x03E0}, false, {R, G}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpRecipe recipe;
        recipe.width = static_cast<int32_t>(c.pixels.size());
        recipe.headerSize = c.headerSize;
        recipe.bitsPerPixel = c.bits;
        recipe.compression = c.compression;
        recipe.masks = c.masks;
        recipe.pixels = c.pixels;
        const Bytes bytes = MakeBmp(recipe);
        BmpReader bitmap;
        bitmap.LoadFromMemory(bytes.data(), bytes.size());
        EXPECT_EQ(bitmap.HasAlpha(), c.hasAlpha);
        EXPECT_EQ(Hex(ReadAll(bitmap).colours), Hex(c.expected));
    }
}

// A regular file is read in blocks, top row first. The first pixel with
// alpha may lie in any row, or none: the colours and HasAlpha are those of
// the same bytes in memory, for blocks of one row and of several, rows
// stored either way.
TEST(Bitmap, AlphaIsFoundInAnyBlock) {
    constexpr int kWidth = 300, kHeight = 60;  // 72,000 bytes: read in blocks, not whole
    const std::string path = TempPath("pixbake_alpha_blocks.bmp");
    for (const int firstVisible : {0, 1, 13, kHeight - 1, kHeight}) {
        for (const int32_t height : {kHeight, -kHeight}) {
            BmpRecipe recipe;
            recipe.width = kWidth;
            recipe.height = height;
            recipe.headerSize = 124;
            recipe.bitsPerPixel = 32;
            recipe.compression = 3;
            recipe.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
            for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
                const bool visible = i >= static_cast<uint32_t>(firstVisible * kWidth) && i % 7 == 3;
                recipe.pixels.push_back((visible ? 0xC0000000 : 0) | (i * 0x9E3779B9u >> 8));
            }
            const Bytes bytes = MakeBmp(recipe);
            bmptest::WriteFile(path, bytes);
            BmpReader expected;
            expected.LoadFromMemory(bytes.data(), bytes.size());
            EXPECT_EQ(expected.HasAlpha(), firstVisible < kHeight);
            for (const size_t blockBytes : {size_t{1}, size_t{5000}}) {
                SCOPED_TRACE("first visible row " + std::to_string(firstVisible) + ", height " +
                             std::to_string(height) + ", blocks of " + std::to_string(blockBytes));
                BmpReader bitmap;
                bitmap.LoadFromPathForTesting(path, blockBytes);
                EXPECT_EQ(bitmap.HasAlpha(), expected.HasAlpha());
                ASSERT_EQ(ReadAll(bitmap).colours, ReadAll(expected).colours);
                // And again, as the converter takes the rows once its compressed form has lost.
                ASSERT_EQ(ReadAll(bitmap).colours, ReadAll(expected).colours);
            }
        }
    }
    std::remove(path.c_str());
}

// The rows looked through for the first pixel with alpha are wholly
// transparent, and are not read again: cut from the file once it has
// loaded, they still come out, and the rows after them too.
TEST(Bitmap, RowsLookedThroughForAlphaAreNotReadAgain) {
    constexpr int kWidth = 300, kHeight = 60, kFirstVisible = 40;
    BmpRecipe recipe;
    recipe.width = kWidth;
    recipe.height = kHeight;  // bottom-up: the top rows lie at the file's end
    recipe.headerSize = 124;
    recipe.bitsPerPixel = 32;
    recipe.compression = 3;
    recipe.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    recipe.pixels.assign(kWidth * kHeight, 0x00123456);
    std::fill(recipe.pixels.begin() + kFirstVisible * kWidth, recipe.pixels.end(), 0xFF123456);
    const Bytes bytes = MakeBmp(recipe);
    const std::string path = TempPath("pixbake_alpha_cut.bmp");
    bmptest::WriteFile(path, bytes);
    BmpReader bitmap;
    bitmap.LoadFromPathForTesting(path, 4 * kWidth * 4);  // blocks of 4 rows
    const size_t storedRowsLeft = kHeight - kFirstVisible;
    bmptest::WriteFile(path, Bytes(bytes.begin(), bytes.end() - static_cast<ptrdiff_t>(4 * kWidth * (kHeight - storedRowsLeft))));
    const Colours colours = ReadAll(bitmap).colours;
    std::remove(path.c_str());
    ASSERT_TRUE(bitmap.HasAlpha());
    EXPECT_EQ(Colours(colours.begin(), colours.begin() + kFirstVisible * kWidth), Colours(kFirstVisible * kWidth, 0));
    EXPECT_EQ(Colours(colours.begin() + kFirstVisible * kWidth, colours.end()),
              Colours((kHeight - kFirstVisible) * kWidth, 0xFF563412));
}

// clang-format off
TEST(Bitmap, RunLengthCodesLeaveSkippedPixelsInTheKeyColour) {
    ExpectDecodes({
        // Bottom row: early end of line. Middle: literal run with padding.
        // Top: a delta, then end of bitmap; bytes after it are never read.
        {"RLE8 delta and early ends", Rle(4, 3, 8, {
             0x02, 0x01, 0x00, 0x00,
             0x00, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01, 0x03, 0x00, 0x00,
             0x00, 0x02, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01,
             0x05, 0x05}),
         4, 3, {K, B, K, K,
                R, G, B, C,
                G, G, K, K}},
        // A delta that crosses rows skips the rest of one and the start of the next.
        {"RLE8 delta up a row, data ends early", Rle(4, 3, 8, {
             0x01, 0x00, 0x00, 0x02, 0x02, 0x01, 0x01, 0x01, 0x00, 0x00, 0x03, 0x02}),
         4, 3, {B, B, B, K,
                K, K, K, G,
                R, K, K, K}},
        {"RLE8 index beyond the table", Rle(2, 1, 8, {0x01, 0x04, 0x01, 0xFF}), 2, 1, {0, 0}},
        {"RLE8 literal cut off by the data's end", Rle(4, 1, 8, {0x01, 0x01, 0x00, 0x03, 0x01, 0x02}),
         4, 1, {G, K, K, K}},
        {"RLE8 literal missing only its padding", Rle(4, 1, 8, {0x00, 0x03, 0x01, 0x02, 0x03}),
         4, 1, {G, B, C, K}},
        {"RLE8 delta to just past the last row", Rle(2, 2, 8, {0x01, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01}),
         2, 2, {K, K, G, K}},
        {"RLE8 no codes at all", Rle(3, 2, 8, {}), 3, 2, {K, K, K, K, K, K}},
        // Runs alternate the two nibbles; literals are padded to 16 bits.
        {"RLE4 runs and odd literal", Rle(5, 2, 4, {
             0x05, 0x12, 0x00, 0x00,
             0x00, 0x05, 0x30, 0x12, 0x3F, 0x00, 0x00, 0x01}),
         5, 2, {C, R, G, B, C,
                G, B, G, B, G}},
        {"RLE4 delta and early end of bitmap", Rle(4, 2, 4, {
             0x00, 0x02, 0x01, 0x01, 0x02, 0x33, 0x00, 0x01}),
         4, 2, {K, C, C, K,
                K, K, K, K}},
        {"RLE4 width not a multiple of 8", Rle(11, 1, 4, {0x0B, 0x01, 0x00, 0x01}),
         11, 1, {R, G, R, G, R, G, R, G, R, G, R}},
    });
}

// What would land past the right edge is dropped, and the cursor stays at the
// edge until the next end of line; codes after the last row are ignored.
TEST(Bitmap, RunLengthCodesOutsideTheImageAreClipped) {
    ExpectDecodes({
        {"RLE8 run past the row's end", Rle(4, 2, 8, {0x05, 0x01}), 4, 2, {K, K, K, K,
                                                                            G, G, G, G}},
        // How a writer that pads rows to a multiple of 4 pixels codes 5 pixels.
        {"RLE8 rows coded 8 pixels wide", Rle(5, 2, 8, {
             0x00, 0x08, 0, 1, 2, 3, 0, 1, 2, 3, 0x00, 0x00,
             0x08, 0x02, 0x00, 0x00, 0x00, 0x01}),
         5, 2, {B, B, B, B, B,
                R, G, B, C, R}},
        {"RLE8 nothing more on the row after an overshoot", Rle(4, 2, 8, {
             0x06, 0x01, 0x02, 0x02, 0x00, 0x00, 0x01, 0x03}),
         4, 2, {C, K, K, K,
                G, G, G, G}},
        {"RLE8 literal past the row's end", Rle(4, 1, 8, {0x01, 0x00, 0x00, 0x04, 1, 2, 3, 1}),
         4, 1, {R, G, B, C}},
        // The delta leaves the cursor at the edge of the middle row.
        {"RLE8 delta past the right edge", Rle(4, 3, 8, {
             0x01, 0x00, 0x00, 0x02, 0x05, 0x01, 0x01, 0x02, 0x00, 0x00, 0x01, 0x03}),
         4, 3, {C, K, K, K,
                K, K, K, K,
                R, K, K, K}},
        {"RLE8 delta past the top", Rle(4, 2, 8, {0x01, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01, 0x01}),
         4, 2, {K, K, K, K,
                R, K, K, K}},
        {"RLE8 codes after the last row", Rle(4, 2, 8, {
             0x04, 0x01, 0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 0x03, 3, 3, 3, 0}),
         4, 2, {B, B, B, B,
                G, G, G, G}},
        {"RLE4 run past the row's end", Rle(4, 1, 4, {0x05, 0x12}), 4, 1, {G, B, G, B}},
        {"RLE4 literal past the row's end", Rle(4, 1, 4, {0x00, 0x05, 0x12, 0x30, 0x10, 0x00, 0x00, 0x01}),
         4, 1, {G, B, C, R}},
    });
}
// clang-format on

// Tall run-length images are decoded a chunk of 64 rows at a time (rows 0-63
// from the bottom, 64-127, ...), each from where the first pass over the codes
// found its start. Codes that cross chunk edges, and chunks the codes never
// reach, decode as a whole-image decode would. Rows are read top row first,
// and then again from the bottom, as chunks are decoded again on demand.
TEST(Bitmap, RunLengthChunksJoinWhereverTheCodesCrossThem) {
    constexpr int kWidth = 3;
    constexpr int kHeight = 300;
    struct Picture {
        Bytes codes;
        std::vector<Colours> rows = std::vector<Colours>(kHeight, Colours(kWidth, K));  // from the bottom
        int y = 0;
        void Fill(int to, uint8_t index) {  // whole rows of one index up to row `to`
            for (; y < to; ++y) {
                codes.insert(codes.end(), {kWidth, index, 0, 0});
                rows[static_cast<size_t>(y)] = Colours(kWidth, kPalette[index]);
            }
        }
    };
    auto expectDecodes = [](const char* name, const Picture& picture, uint16_t bits = 8) {
        SCOPED_TRACE(name);
        const Bytes bytes = Rle(kWidth, kHeight, bits, picture.codes);
        BmpReader bitmap;
        bitmap.LoadFromMemory(bytes.data(), bytes.size());
        Colours row(kWidth);
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < kHeight; ++i) {
                const int y = pass == 0 ? i : kHeight - 1 - i;
                bitmap.ReadRow(y, row.data());
                ASSERT_EQ(Hex(row), Hex(picture.rows[static_cast<size_t>(kHeight - 1 - y)])) << "row " << y;
            }
        }
    };

    Picture everyRow;
    everyRow.Fill(kHeight, 1);
    everyRow.codes.insert(everyRow.codes.end(), {3, 2, 0, 0, 0, 3, 3, 3, 3, 0});  // after the last row: ignored
    expectDecodes("every row, codes after the last", everyRow);

    Picture delta;  // row 60: one pixel, then up 10 rows and right 1, across the chunk edge at row 64
    delta.Fill(60, 1);
    delta.codes.insert(delta.codes.end(), {1, 2, 0, 2, 1, 10, 1, 3, 0, 0});
    delta.rows[60] = {B, K, K};
    delta.rows[70] = {K, K, C};
    delta.y = 71;
    delta.Fill(kHeight, 0);
    expectDecodes("a delta across a chunk edge", delta);

    Picture far;  // from row 10 up 240 rows, across the edges at 64, 128 and 192
    far.Fill(10, 3);
    far.codes.insert(far.codes.end(), {0, 2, 2, 240, 1, 1, 0, 0});
    far.rows[250] = {K, K, G};
    far.y = 251;
    far.Fill(kHeight, 2);
    expectDecodes("a delta across three chunk edges", far);

    Picture ended;  // end of bitmap in row 100: the chunks after it are never reached
    ended.Fill(100, 2);
    ended.codes.insert(ended.codes.end(), {2, 1, 0, 1, 3, 3});
    ended.rows[100] = {G, G, K};
    expectDecodes("end of bitmap early", ended);

    Picture cut;  // the data ends inside a literal in row 130
    cut.Fill(130, 1);
    cut.codes.insert(cut.codes.end(), {1, 3, 0, 3, 2, 2});
    cut.rows[130] = {C, K, K};
    expectDecodes("a literal cut off by the data's end", cut);

    Picture nibbles;  // RLE4: a run of both nibbles in every row
    for (int y = 0; y < kHeight; ++y) {
        nibbles.codes.insert(nibbles.codes.end(), {3, static_cast<uint8_t>(y % 2 == 0 ? 0x12 : 0x30), 0, 0});
        nibbles.rows[static_cast<size_t>(y)] = y % 2 == 0 ? Colours{G, B, G} : Colours{C, R, C};
    }
    expectDecodes("RLE4", nibbles, 4);
}

TEST(Bitmap, ColourTableSizeFollowsColoursUsedAndDataOffset) {
    auto indexed = [](uint32_t headerSize, uint16_t bits, Colours palette, std::optional<uint32_t> used) {
        BmpRecipe recipe;
        recipe.width = 4;
        recipe.headerSize = headerSize;
        recipe.bitsPerPixel = bits;
        recipe.palette = std::move(palette);
        recipe.coloursUsed = used;
        recipe.pixels = {0, 1, 2, 3};
        return MakeBmp(recipe);
    };
    const Colours sixteen = {R, G, B, C, W, W, W, W, W, W, W, W, W, W, W, W};
    ExpectDecodes({
        // "Colours used" limits the table; indices past it are black.
        {"2 colours used of 8 bits", indexed(40, 8, {R, G, B, C}, 2), 4, 1, {R, G, 0, 0}},
        // 0 means all of them.
        {"0 colours used", indexed(40, 4, sixteen, 0), 4, 1, {R, G, B, C}},
        // More than 2^bits: only 2^bits are read, and the data still follows the full table.
        {"300 colours used of 1 bit", indexed(40, 1, {R, G}, 300), 4, 1, {R, G, R, G}},
        // A table shorter than 2^bits with the data right behind it: entries are
        // counted up to the data offset, never read from the pixels.
        {"core header, short table", indexed(12, 8, {R, G, B}, {}), 4, 1, {R, G, B, 0}},
        {"info header, 0 used, short table", indexed(40, 8, {R, G}, 0), 4, 1, {R, G, 0, 0}},
        {"no table at all", indexed(40, 8, {}, 0), 4, 1, {0, 0, 0, 0}},
    });
}

// A data offset inside the declared table is wrong when the whole table and
// all the rows lie behind it; otherwise the table is shorter than declared and
// the rows start at the offset.
TEST(Bitmap, DataOffsetInsideTheColourTable) {
    auto indexed = [](uint32_t headerSize, uint16_t bits, uint32_t compression, Colours palette,
                      std::optional<uint32_t> used, std::optional<uint32_t> offset, Bytes data) {
        BmpRecipe recipe;
        recipe.width = 4;
        recipe.headerSize = headerSize;
        recipe.bitsPerPixel = bits;
        recipe.compression = compression;
        recipe.palette = std::move(palette);
        recipe.coloursUsed = used;
        recipe.dataOffset = offset;  // written into the field only: the data follows the table
        recipe.data = std::move(data);
        return MakeBmp(recipe);
    };
    const Bytes pixels = {3, 2, 1, 0};
    ExpectDecodes({
        {"offset at the end of the header", indexed(40, 8, 0, {R, G, B, C}, 4, 54, pixels), 4, 1, {C, B, G, R}},
        {"offset halfway through the table", indexed(40, 8, 0, {R, G, B, C}, 4, 62, pixels), 4, 1, {C, B, G, R}},
        {"core header, offset at the end of the header", indexed(12, 1, 0, {R, G}, {}, 26, {0x90, 0, 0, 0}),
         4, 1, {G, R, R, G}},
        // 4 colours declared, 2 stored: one byte short of the whole table and the row.
        {"short table, the row at the offset", indexed(40, 8, 0, {R, G}, 4, {}, {1, 0, 1, 0, 9, 9, 9, 9, 9, 9, 9}),
         4, 1, {G, R, G, R}},
        // RLE gives no length to test against: its offset always stands.
        {"RLE at the offset", indexed(40, 8, 1, {R, G}, 4, {}, {0x02, 0x01, 0x00, 0x01, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}),
         4, 1, {G, G, K, K}},
    });
}

// A width or height of 0 is an image with no pixels, whatever the rest of the
// header claims: its pixel data is not read, or even looked for.
TEST(Bitmap, ZeroWidthOrHeightIsAnImageWithoutPixels) {
    struct Case {
        const char* name;
        uint32_t headerSize;
        int32_t width, height;
        uint32_t compression;
        int expectedHeight;
    };
    const Case cases[] = {
        {"0 x 7", 40, 0, 7, 0, 7},
        {"5 x 0", 40, 5, 0, 0, 0},
        {"0 x 0", 40, 0, 0, 0, 0},
        {"0 x 7 top-down", 40, 0, -7, 0, 7},
        {"0 x 7, core header", 12, 0, 7, 0, 7},
        {"3 x 0, core header", 12, 3, 0, 0, 0},
        {"0 x 7 RLE8", 40, 0, 7, 1, 7},
        {"0 x 2147483647", 40, 0, INT_MAX, 0, INT_MAX},
        {"2147483647 x 0", 40, INT_MAX, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpRecipe recipe;
        recipe.headerSize = c.headerSize;
        recipe.width = c.width;
        recipe.height = c.height;
        recipe.bitsPerPixel = 8;
        recipe.compression = c.compression;
        recipe.palette = kPalette;
        recipe.data = Bytes{};  // the file ends where the pixel data would start
        const Bytes bytes = MakeBmp(recipe);
        BmpReader bitmap;
        ASSERT_NO_THROW(bitmap.LoadFromMemory(bytes.data(), bytes.size())) << LoadError(bytes);
        EXPECT_EQ(bitmap.Width(), c.width);
        EXPECT_EQ(bitmap.Height(), c.expectedHeight);
    }
    // The header is still checked.
    BmpRecipe cut;
    cut.width = 0;
    cut.bitsPerPixel = 8;
    cut.palette = kPalette;
    EXPECT_EQ(LoadError(bmptest::MakeBmp(cut)), kFine);
    Bytes bytes = bmptest::MakeBmp(cut);
    bytes.resize(54 + 8);  // inside the colour table
    EXPECT_EQ(LoadError(bytes), kShort);
}

TEST(Bitmap, RefusesWhatItCannotRead) {
    auto base = [] {
        BmpRecipe recipe;
        recipe.width = 3;
        recipe.height = 2;
        recipe.bitsPerPixel = 8;
        recipe.palette = kPalette;
        return recipe;
    };
    auto with = [](BmpRecipe recipe, auto change) {
        change(recipe);
        return MakeBmp(recipe);
    };
    auto patched32 = [](Bytes bytes, size_t offset, uint32_t value) {
        bmptest::PutU32(bytes, offset, value);
        return bytes;
    };
    auto cut = [](Bytes bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const Bytes good = MakeBmp(base());
    auto masked = [&](uint16_t bits, uint32_t compression, std::vector<uint32_t> masks) {
        return with(base(), [&](BmpRecipe& s) {
            s.bitsPerPixel = bits, s.compression = compression, s.masks = masks, s.palette = {};
        });
    };

    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    using enum GraphicCause;
    const std::vector<Case> cases = {
        {"1 byte", Bytes{'B'}, kShort},
        {"13 bytes", cut(good, 13), kShort},
        {"file header only", cut(good, 14), kShort},
        {"ends inside the header size", cut(good, 17), kShort},
        {"ends inside the info header", cut(good, 53), kShort},
        {"ends inside a V5 header", cut(with(base(), [](BmpRecipe& s) { s.headerSize = 124; }), 100), kShort},
        {"absurd header size", patched32(good, bmptest::kOffsetHeaderSize, 0xFFFFFFF0), kShort},
        {"ends inside the masks", cut(masked(16, 3, {0xF800, 0x07E0, 0x1F}), 54 + 10), kShort},
        {"ends inside the alpha mask", cut(masked(32, 6, {0xFF, 0xFF00, 0xFF0000, 0}), 54 + 14), kShort},
        {"ends inside the colour table", cut(with(base(), [](BmpRecipe& s) { s.coloursUsed = 0; s.dataOffset = 54 + 1024; }), 54 + 1000), kShort},
        {"ends inside the core colour table", cut(with(base(), [](BmpRecipe& s) { s.headerSize = 12; s.palette.resize(256); }), 26 + 700), kShort},
        {"pixel data one byte short", cut(good, good.size() - 2), kShort},  // the last row has 3 bytes + 1 padding
        {"not BM", with(base(), [](BmpRecipe& s) { s.magic[0] = 'M'; s.magic[1] = 'B'; }), InvalidGraphicError(NotAnImage)},
        {"not BM, 14 bytes", Bytes(14, 0), InvalidGraphicError(NotAnImage)},
        {"header size 0", with(base(), [](BmpRecipe& s) { s.headerSize = 0; }), InvalidGraphicError(UnsupportedHeader)},
        {"header size 16", with(base(), [](BmpRecipe& s) { s.headerSize = 16; }), InvalidGraphicError(UnsupportedHeader)},
        {"header size 39", with(base(), [](BmpRecipe& s) { s.headerSize = 39; }), InvalidGraphicError(UnsupportedHeader)},
        {"planes 0", with(base(), [](BmpRecipe& s) { s.planes = 0; }), InvalidGraphicError(MalformedHeader)},
        {"planes 2", with(base(), [](BmpRecipe& s) { s.planes = 2; }), InvalidGraphicError(MalformedHeader)},
        {"planes 2, core header", with(base(), [](BmpRecipe& s) { s.planes = 2; s.headerSize = 12; }), InvalidGraphicError(MalformedHeader)},
        {"0 bits", with(base(), [](BmpRecipe& s) { s.bitsPerPixel = 0; }), InvalidGraphicError(UnsupportedDepth)},
        {"2 bits", with(base(), [](BmpRecipe& s) { s.bitsPerPixel = 2; }), InvalidGraphicError(UnsupportedDepth)},
        {"2 bits, core header", with(base(), [](BmpRecipe& s) { s.bitsPerPixel = 2; s.headerSize = 12; }), InvalidGraphicError(UnsupportedDepth)},
        {"64 bits", with(base(), [](BmpRecipe& s) { s.bitsPerPixel = 64; }), InvalidGraphicError(UnsupportedDepth)},
        {"compression 4 (JPEG)", with(base(), [](BmpRecipe& s) { s.compression = 4; }), InvalidGraphicError(UnsupportedCompression)},
        {"compression 5 (PNG)", with(base(), [](BmpRecipe& s) { s.compression = 5; }), InvalidGraphicError(UnsupportedCompression)},
        {"compression 7", with(base(), [](BmpRecipe& s) { s.compression = 7; }), InvalidGraphicError(UnsupportedCompression)},
        {"RLE8 at 4 bits", with(base(), [](BmpRecipe& s) { s.bitsPerPixel = 4; s.compression = 1; }), InvalidGraphicError(UnsupportedCompression)},
        {"RLE4 at 8 bits", with(base(), [](BmpRecipe& s) { s.compression = 2; }), InvalidGraphicError(UnsupportedCompression)},
        {"RLE8 at 24 bits", masked(24, 1, {}), InvalidGraphicError(UnsupportedCompression)},
        {"bit fields at 8 bits", with(base(), [](BmpRecipe& s) { s.compression = 3; s.masks = {1, 2, 4}; }), InvalidGraphicError(UnsupportedCompression)},
        {"bit fields at 24 bits", masked(24, 3, {0xFF0000, 0xFF00, 0xFF}), InvalidGraphicError(UnsupportedCompression)},
        {"alpha bit fields at 24 bits", masked(24, 6, {0xFF0000, 0xFF00, 0xFF, 0}), InvalidGraphicError(UnsupportedCompression)},
        {"top-down RLE8", with(base(), [](BmpRecipe& s) { s.height = -2; s.compression = 1; s.data = Bytes{0, 1}; }), InvalidGraphicError(UnsupportedTopDownRuns)},
        {"width -3", with(base(), [](BmpRecipe& s) { s.width = -3; }), InvalidGraphicError(MalformedHeader)},
        {"width -1, height 0", with(base(), [](BmpRecipe& s) { s.width = -1; s.height = 0; s.data = Bytes{}; }), InvalidGraphicError(MalformedHeader)},
        {"height INT_MIN", with(base(), [](BmpRecipe& s) { s.height = INT_MIN; s.data = Bytes{}; }), InvalidGraphicError(MalformedHeader)},
        {"data offset inside the file header", patched32(good, bmptest::kOffsetDataOffset, 10), InvalidGraphicError(MalformedDataOffset)},
        {"data offset inside the info header", patched32(good, bmptest::kOffsetDataOffset, 53), InvalidGraphicError(MalformedDataOffset)},
        {"data offset inside the masks", with(base(), [](BmpRecipe& s) {
             s.bitsPerPixel = 16, s.compression = 3, s.masks = {0xF800, 0x07E0, 0x1F}, s.palette = {}, s.dataOffset = 62; }), InvalidGraphicError(MalformedDataOffset)},
        {"data offset past the end", patched32(good, bmptest::kOffsetDataOffset, static_cast<uint32_t>(good.size() + 1)), InvalidGraphicError(MalformedDataOffset)},
    };
    for (const Case& c : cases) EXPECT_EQ(LoadError(c.bytes), c.error) << c.name;
}

TEST(Bitmap, ShortPixelDataIsMeasuredToTheLastRowsOwnBytes) {
    BmpRecipe recipe;
    recipe.width = 1;
    recipe.height = 2;
    recipe.bitsPerPixel = 24;
    recipe.pixels = {0x0000FF, 0xFF0000};
    Bytes bytes = MakeBmp(recipe);  // rows of 3 bytes + 1 padding
    bytes.pop_back();             // without the last padding byte it still loads
    const Image image = Decode(bytes);
    EXPECT_EQ(Hex(image.colours), Hex({B, R}));
    bytes.pop_back();
    EXPECT_EQ(LoadError(bytes), kShort);
}

TEST(Bitmap, PixelLimitIsCheckedBeforeAnyPixelStorage) {
    auto claim = [](int32_t width, int32_t height, uint32_t compression) {
        BmpRecipe recipe;
        recipe.width = width;
        recipe.height = height;
        recipe.bitsPerPixel = compression == 1 ? 8 : 24;
        recipe.compression = compression;
        recipe.data = Bytes{0, 1};  // a few bytes claiming a huge image
        return MakeBmp(recipe);
    };
    auto tooLarge = [](const char* size) {
        return InvalidGraphicError(GraphicCause::TooLarge, std::string("Bitmap image is too large (") + size +
                                                               " pixels; the limit is 268435456 pixels)");
    };
    EXPECT_EQ(LoadError(claim(70000, 70000, 0)), tooLarge("70000 x 70000"));
    EXPECT_EQ(LoadError(claim(16385, -16384, 0)), tooLarge("16385 x 16384"));
    EXPECT_EQ(LoadError(claim(INT_MAX, INT_MAX, 0)), tooLarge("2147483647 x 2147483647"));
    // Top-down RLE, whatever its size.
    EXPECT_EQ(LoadError(claim(1, INT_MIN + 1, 1)), InvalidGraphicError(GraphicCause::UnsupportedTopDownRuns));
    EXPECT_EQ(LoadError(claim(268435457, 1, 1)), tooLarge("268435457 x 1"));
    // Exactly at the limit the size is fine; only the data is missing.
    EXPECT_EQ(LoadError(claim(16384, 16384, 0)), kShort);
}

TEST(Bitmap, TinyRunLengthFileMayClaimALargeImage) {
    const Bytes bytes = Rle(3000, 2000, 8, {0x02, 0x01, 0x00, 0x01});
    BmpReader bitmap;
    bitmap.LoadFromMemory(bytes.data(), bytes.size());
    ASSERT_EQ(bitmap.Width(), 3000);
    ASSERT_EQ(bitmap.Height(), 2000);
    Colours row(3000);
    bitmap.ReadRow(1999, row.data());
    EXPECT_EQ(Hex({row[0], row[1], row[2], row[2999]}), Hex({G, G, K, K}));
    bitmap.ReadRow(0, row.data());
    EXPECT_EQ(Colours(row.begin(), row.begin() + 9), Colours(9, K));
}

TEST(Bitmap, EmptyFileIsAnEmptyImage) {
    BmpReader bitmap;
    bitmap.LoadFromMemory(nullptr, 0);
    EXPECT_EQ(bitmap.Width(), 0);
    EXPECT_EQ(bitmap.Height(), 0);

    const std::string path = TempPath("pixbake_empty.bmp");
    bmptest::WriteFile(path, {});
    BmpReader fromFile;
    fromFile.LoadFromPathForTesting(path);
    EXPECT_EQ(fromFile.Width(), 0);
    EXPECT_EQ(fromFile.Height(), 0);
    std::remove(path.c_str());
}

TEST(Bitmap, LoadFromFileDecodesLikeLoadFromMemory) {
    const Bytes files[] = {
        Rle(4, 3, 8, {0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x01, 0x02}),
        bmptest::MakeColourBmp(3, 2, kSix),
    };
    const std::string path = TempPath("pixbake_load.bmp");
    for (const Bytes& bytes : files) {
        bmptest::WriteFile(path, bytes);
        BmpReader bitmap;
        bitmap.LoadFromPathForTesting(path);
        EXPECT_EQ(Hex(ReadAll(bitmap).colours), Hex(Decode(bytes).colours));
    }
    std::remove(path.c_str());
    EXPECT_EQ(Hex(Decode(files[1]).colours), Hex(kSix));
}

TEST(Bitmap, MissingFileRaisesCannotOpen) {
    const std::string path = TempPath("pixbake_no_such_file.bmp");
    std::remove(path.c_str());
    BmpReader bitmap;
    EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromPathForTesting(path); }), "EFOpenError: Cannot open file " + path);
}

TEST(Bitmap, FailedLoadKeepsThePreviousImage) {
    BmpReader bitmap;
    const Bytes good = bmptest::MakeColourBmp(3, 2, kSix);
    bitmap.LoadFromMemory(good.data(), good.size());
    const Bytes bad(20, 'x');
    EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromMemory(bad.data(), bad.size()); }),
              InvalidGraphicError(GraphicCause::NotAnImage));
    EXPECT_EQ(Hex(ReadAll(bitmap).colours), Hex(kSix));
}
