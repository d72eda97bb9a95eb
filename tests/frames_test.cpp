// Sprite sheets cut into frames: which frames an image holds, and that each
// frame's packet is the one the frame cut out as an image of its own makes.
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/bmp_reader.h"
#include "packet/packet.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "tests/bmp_writer.h"
#include "tests/expect_error.h"

namespace {

std::string Describe(int width, int height, const FrameLayout& layout) {
    return std::to_string(width) + "x" + std::to_string(height) + " in frames of " + std::to_string(layout.width) +
           "x" + std::to_string(layout.height) + ", margin " + std::to_string(layout.margin) + ", spacing " +
           std::to_string(layout.spacing);
}

TEST(FrameGridTest, WholeFramesOnly) {
    struct Case {
        int width, height;
        FrameLayout layout;
        int columns, rows;
    };
    const Case cases[] = {
        {64, 32, {16, 16, 0, 0}, 4, 2},     // an exact fit
        {70, 35, {16, 16, 0, 0}, 4, 2},     // leftovers at the right and bottom
        {1, 1, {1, 1, 0, 0}, 1, 1},         // 1 x 1 frames
        {5, 3, {1, 1, 0, 0}, 5, 3},
        {24, 16, {24, 16, 0, 0}, 1, 1},     // a frame as large as the image
        {23, 16, {24, 16, 0, 0}, 0, 1},     // no whole frame across
        {66, 34, {16, 16, 1, 0}, 4, 2},     // margins on both sides
        {65, 34, {16, 16, 1, 0}, 3, 2},     // ... which leave no room for a fourth
        {70, 34, {16, 16, 0, 2}, 4, 2},     // spacing between, none after the last
        {69, 34, {16, 16, 0, 2}, 3, 2},
        {74, 38, {16, 16, 2, 2}, 4, 2},     // both, as tile-map editors lay out a tileset
        {4, 4, {2, 2, 2, 0}, 0, 0},         // the margins take it all
        {3, 3, {2, 2, 2, 0}, 0, 0},         // more margin than image
        {268435456, 1, {1, 1, 268435456, 268435456}, 0, 0},
        {268435456, 1, {1, 1, 0, 268435456}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.width, c.height, c.layout));
        const FrameGrid grid = CountFrames(c.width, c.height, c.layout);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.rows, c.rows);
    }
}

// A sheet of random colours, the key colour among them, as a BMP: 24-bit, or
// 32-bit with an alpha mask and random alpha.
struct Sheet {
    int width, height;
    bool alpha;
    std::vector<uint32_t> pixels;  // 0xAARRGGBB, top row first

    std::vector<uint8_t> Bmp(int left, int top, int w, int h) const {
        std::vector<uint32_t> cut;
        for (int y = top; y < top + h; ++y)
            for (int x = left; x < left + w; ++x) cut.push_back(pixels[static_cast<size_t>(y * width + x)]);
        bmptest::BmpRecipe recipe;
        recipe.width = w;
        recipe.height = h;
        recipe.pixels = cut;
        if (alpha) {
            recipe.bitsPerPixel = 32;
            recipe.compression = 3;
            recipe.headerSize = 56;
            recipe.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
        } else {
            for (uint32_t& pixel : recipe.pixels) pixel &= 0xFFFFFF;
        }
        return bmptest::MakeBmp(recipe);
    }
};

Sheet RandomSheet(int width, int height, bool alpha, unsigned seed) {
    std::mt19937 random(seed);
    Sheet sheet{width, height, alpha, {}};
    for (int i = 0; i < width * height; ++i) {
        uint32_t pixel = random() % 4 == 0 ? 0xFF00FF : random() & 0xFFFFFF;  // some of the key colour
        if (random() % 3 == 0 && i > 0) pixel = sheet.pixels.back() & 0xFFFFFF;  // some runs
        // Never 0: a cut-out frame whose every alpha is 0 would be opaque.
        const uint32_t alphaByte = alpha ? (random() % 2 ? 255u : static_cast<uint32_t>(1 + random() % 255)) : 255u;
        sheet.pixels.push_back(alphaByte << 24 | pixel);
    }
    return sheet;
}

std::vector<uint8_t> Bytes(const ByteBuffer& buffer) {
    return {buffer.Memory(), buffer.Memory() + buffer.Size()};
}

TEST(EncodeFramesTest, EachFrameIsThePacketOfTheFrameCutOut) {
    const FrameLayout layouts[] = {
        {5, 4, 0, 0}, {5, 4, 1, 2}, {7, 3, 2, 1}, {1, 1, 0, 0}, {23, 17, 0, 0}, {9, 9, 3, 5},
    };
    for (bool alpha : {false, true}) {
        const Sheet sheet = RandomSheet(23, 17, alpha, alpha ? 7u : 3u);
        const std::vector<uint8_t> whole = sheet.Bmp(0, 0, sheet.width, sheet.height);
        BmpReader image;
        image.LoadFromMemory(whole.data(), whole.size());
        ASSERT_EQ(image.HasAlpha(), alpha);
        for (const FrameLayout& layout : layouts) {
            for (bool dither : {false, true}) {
                SCOPED_TRACE(Describe(sheet.width, sheet.height, layout) + (alpha ? ", alpha" : "") +
                             (dither ? ", dithered" : ""));
                ConvertSettings settings;
                settings.dither = dither;
                std::vector<std::unique_ptr<ByteBuffer>> packets;
                EncodeFrames(image, layout, -5, settings, packets);
                const FrameGrid grid = CountFrames(sheet.width, sheet.height, layout);
                ASSERT_EQ(packets.size(), grid.Count());
                for (size_t k = 0; k < packets.size(); ++k) {
                    const int left = layout.margin + static_cast<int>(k) % grid.columns * (layout.width + layout.spacing);
                    const int top = layout.margin + static_cast<int>(k) / grid.columns * (layout.height + layout.spacing);
                    const std::vector<uint8_t> cut = sheet.Bmp(left, top, layout.width, layout.height);
                    BmpReader frame;
                    frame.LoadFromMemory(cut.data(), cut.size());
                    ByteBuffer expected;
                    EncodePacket(frame, -5, expected, settings);
                    EXPECT_EQ(Bytes(*packets[k]), Bytes(expected)) << "frame " << k;
                }
            }
        }
    }
}

TEST(EncodeFramesTest, ImageWithNoWholeFrameIsRefused) {
    const std::vector<uint8_t> bmp = bmptest::MakeColourBmp(10, 5, std::vector<uint32_t>(50, 0x123456));
    BmpReader image;
    image.LoadFromMemory(bmp.data(), bmp.size());
    std::vector<std::unique_ptr<ByteBuffer>> packets;
    EXPECT_EQ(ErrorOf([&] { EncodeFrames(image, {8, 4, 1, 0}, 0, {}, packets); }),
              InvalidGraphicError(GraphicCause::NoWholeFrame,
                                  "Image of 10 x 5 pixels holds no whole frame of 8 x 4 pixels"));
    EXPECT_TRUE(packets.empty());
}

TEST(EncodeFramesTest, RenumberingChangesOnlyTheNumber) {
    const std::vector<uint32_t> pictures[] = {{1, 2, 3, 4, 5, 6}, std::vector<uint32_t>(6, 0x123456)};
    for (const std::vector<uint32_t>& colours : pictures) {
        const std::vector<uint8_t> bmp = bmptest::MakeColourBmp(3, 2, colours);
        BmpReader image;
        image.LoadFromMemory(bmp.data(), bmp.size());
        ByteBuffer packet, expected;
        const PacketForm form = EncodePacket(image, 0, packet, {});
        EXPECT_EQ(EncodePacket(image, INT32_MIN, expected, {}), form);
        RenumberPacket(packet, INT32_MIN, 3, 2);
        EXPECT_EQ(Bytes(packet), Bytes(expected)) << (form == PacketForm::Raw ? "raw" : "compressed");
    }
}

}  // namespace
