// PngReader and the colour rules of png_samples.h: stored samples to colours
// case by case, then the reader against PNG files made here, whole or
// damaged, from memory, files and pipes, and pixbake converting a large one
// under a memory limit.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert.h"
#include "image/bmp_reader.h"
#include "image/png_reader.h"
#include "image/png_samples.h"
#include "platform/errors.h"
#include "tests/bmp_writer.h"
#include "tests/expect_error.h"
#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Colours = std::vector<uint32_t>;

std::string Hex(const Colours& colours) {
    std::string text;
    char item[12];
    for (uint32_t c : colours) {
        std::snprintf(item, sizeof item, " %08X", c);
        text += item;
    }
    return text;
}

// ------------------------------------------------------- stored samples --

PngLayout Layout(int colourType, int bitDepth, uint32_t width) {
    PngLayout layout;
    layout.width = width;
    layout.height = 1;
    layout.colourType = colourType;
    layout.bitDepth = bitDepth;
    return layout;
}

PngLayout GreyKey(int bitDepth, uint32_t width, uint16_t key) {
    PngLayout layout = Layout(0, bitDepth, width);
    layout.hasKey = true;
    layout.keyGrey = key;
    return layout;
}

PngLayout RgbKey(int bitDepth, uint32_t width, uint16_t red, uint16_t green, uint16_t blue) {
    PngLayout layout = Layout(2, bitDepth, width);
    layout.hasKey = true;
    layout.keyRed = red;
    layout.keyGreen = green;
    layout.keyBlue = blue;
    return layout;
}

// Three entries, the second half transparent, and nothing for index 3.
PngLayout ThreeEntries(int bitDepth, uint32_t width) {
    PngLayout layout = Layout(3, bitDepth, width);
    layout.palette[0] = 0xFF332211;
    layout.palette[1] = 0x80665544;
    layout.palette[2] = 0x00998877;
    layout.paletteSize = 3;
    return layout;
}

struct SampleCase {
    const char* name;
    PngLayout layout;
    Bytes row;
    size_t from;
    Colours colours;  // of the pixels from `from` on
};

TEST(PngSamples, StoredSamplesBecomeColoursByTheRules) {
    const std::vector<SampleCase> cases = {
        // Grey widened exactly, so that full scale stays full scale.
        {"grey 1-bit", Layout(0, 1, 4), {0b1011'0000}, 0, {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"grey 2-bit", Layout(0, 2, 4), {0b00'01'10'11}, 0, {0xFF000000, 0xFF555555, 0xFFAAAAAA, 0xFFFFFFFF}},
        {"grey 4-bit", Layout(0, 4, 4), {0x0F, 0x7A}, 0, {0xFF000000, 0xFFFFFFFF, 0xFF777777, 0xFFAAAAAA}},
        {"grey 8-bit", Layout(0, 8, 2), {0x00, 0xC3}, 0, {0xFF000000, 0xFFC3C3C3}},
        {"grey 16-bit keeps the high byte", Layout(0, 16, 2), {0x12, 0xFF, 0xFF, 0x00}, 0, {0xFF121212, 0xFFFFFFFF}},
        // Packed samples from any column, across a byte's edge.
        {"grey 1-bit from column 7", Layout(0, 1, 12), {0b0000'0001, 0b0100'0000}, 7, {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFF000000}},
        {"grey 4-bit from column 1", Layout(0, 4, 4), {0x12, 0x34}, 1, {0xFF222222, 0xFF333333, 0xFF444444}},
        // tRNS: a grey or RGB sample equal to the key, at full depth, is alpha 0.
        {"grey 2-bit key", GreyKey(2, 4, 2), {0b10'10'01'00}, 0, {0x00AAAAAA, 0x00AAAAAA, 0xFF555555, 0xFF000000}},
        {"grey 8-bit key", GreyKey(8, 2, 0x80), {0x7F, 0x80}, 0, {0xFF7F7F7F, 0x00808080}},
        {"grey 16-bit key compares the low byte too", GreyKey(16, 2, 0x1234), {0x12, 0x34, 0x12, 0x35}, 0, {0x00121212, 0xFF121212}},
        {"grey key beyond the depth matches nothing", GreyKey(4, 2, 0x1F), {0xFF}, 0, {0xFFFFFFFF, 0xFFFFFFFF}},
        {"RGB 8-bit", Layout(2, 8, 2), {0x10, 0x20, 0x30, 0xFF, 0x00, 0xFF}, 0, {0xFF302010, 0xFFFF00FF}},
        {"RGB 8-bit key", RgbKey(8, 2, 0x10, 0x20, 0x30), {0x10, 0x20, 0x30, 0x10, 0x20, 0x31}, 0, {0x00302010, 0xFF312010}},
        {"RGB 16-bit", Layout(2, 16, 1), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0, {0xFF553311}},
        {"RGB 16-bit key", RgbKey(16, 2, 0x1122, 0x3344, 0x5566),
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, 0, {0x00553311, 0xFF553311}},
        // Palette entries carry their alpha; an index past the palette is opaque black.
        {"palette 2-bit", ThreeEntries(2, 4), {0b00'01'10'11}, 0, {0xFF332211, 0x80665544, 0x00998877, 0xFF000000}},
        {"palette 8-bit", ThreeEntries(8, 3), {2, 3, 255}, 1, {0xFF000000, 0xFF000000}},
        {"palette 1-bit from column 9", ThreeEntries(1, 11), {0x00, 0b0100'0000}, 9, {0x80665544, 0xFF332211}},
        // Alpha channels as stored; 16 bits keep their high bytes.
        {"grey + alpha 8-bit", Layout(4, 8, 2), {0x40, 0x80, 0xFF, 0x00}, 0, {0x80404040, 0x00FFFFFF}},
        {"grey + alpha 16-bit", Layout(4, 16, 1), {0x40, 0x01, 0x80, 0x02}, 0, {0x80404040}},
        {"RGB + alpha 8-bit", Layout(6, 8, 2), {1, 2, 3, 4, 5, 6, 7, 8}, 1, {0x08070605}},
        {"RGB + alpha 16-bit", Layout(6, 16, 1), {1, 0xF1, 2, 0xF2, 3, 0xF3, 4, 0xF4}, 0, {0x04030201}},
    };
    for (const SampleCase& c : cases) {
        Colours colours(c.colours.size(), 0xDEADBEEF);
        PngRowToColours(c.layout, c.row.data(), c.from, colours.size(), colours.data());
        EXPECT_EQ(Hex(colours), Hex(c.colours)) << c.name;
    }
}

TEST(PngSamples, RowBytesRoundUpToWholeBytes) {
    struct Case {
        int colourType, bitDepth;
        uint32_t width;
        size_t bytes;
    };
    const Case cases[] = {{0, 1, 1, 1}, {0, 1, 8, 1}, {0, 1, 9, 2},     {3, 4, 3, 2},
                          {2, 8, 5, 15}, {4, 16, 3, 12}, {6, 16, 3, 24}, {6, 8, 0x40000000, size_t{1} << 32}};
    for (const Case& c : cases) EXPECT_EQ(PngRowBytes(Layout(c.colourType, c.bitDepth, c.width)), c.bytes);
}

// -------------------------------------------------- PNG files made here --

uint32_t ReadBe32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

void WriteBe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void PutBe32(Bytes& out, uint32_t value) {
    out.resize(out.size() + 4);
    WriteBe32(&out[out.size() - 4], value);
}

// Length, type, data, checksum of type and data.
Bytes Chunk(const char* type, const Bytes& data) {
    Bytes chunk(12 + data.size());
    WriteBe32(&chunk[0], static_cast<uint32_t>(data.size()));
    std::memcpy(&chunk[4], type, 4);
    if (!data.empty()) std::memcpy(&chunk[8], data.data(), data.size());
    const uLong crc = crc32(0, &chunk[4], static_cast<uInt>(data.size() + 4));
    WriteBe32(&chunk[8 + data.size()], static_cast<uint32_t>(crc));
    return chunk;
}

Bytes Compress(const Bytes& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(size);
    compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 6);
    out.resize(size);
    return out;
}

constexpr uint32_t kPassFirstRow[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kPassRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr uint32_t kPassFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

// A PNG as the recipe says, whatever it says: rows are the stored rows (no
// filter byte), interlaced into Adam7 passes when asked; every row gets
// filter 0. Chunks before the data go between PLTE/tRNS and IDAT.
struct PngRecipe {
    uint32_t width = 1;
    uint32_t height = 1;
    int bitDepth = 8;
    int colourType = 6;
    bool interlaced = false;
    Bytes palette;       // PLTE, when not empty
    Bytes transparency;  // tRNS, when not empty
    std::vector<Bytes> chunksBeforeData;
    std::vector<Bytes> rows;
};

int Channels(int colourType) { return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1; }

// The scanlines of the image data, each with its filter byte.
Bytes Scanlines(const PngRecipe& r) {
    Bytes out;
    if (!r.interlaced) {
        for (const Bytes& row : r.rows) {
            out.push_back(0);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    const size_t pixelBits = static_cast<size_t>(Channels(r.colourType) * r.bitDepth);
    for (int pass = 0; pass < 7; ++pass) {
        for (uint32_t y = kPassFirstRow[pass]; y < r.height; y += kPassRowStep[pass]) {
            Bytes line;
            size_t bit = 0;
            for (uint32_t x = kPassFirstColumn[pass]; x < r.width; x += kPassColumnStep[pass]) {
                for (size_t b = 0; b < pixelBits; ++b, ++bit) {
                    const size_t from = x * pixelBits + b;
                    const int value = (r.rows[y][from / 8] >> (7 - from % 8)) & 1;
                    if (bit % 8 == 0) line.push_back(0);
                    line.back() = static_cast<uint8_t>(line.back() | value << (7 - bit % 8));
                }
            }
            if (line.empty()) continue;  // a pass with no pixels in this row has no scanline
            out.push_back(0);
            out.insert(out.end(), line.begin(), line.end());
        }
    }
    return out;
}

Bytes MakePng(const PngRecipe& r) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBe32(header, r.width);
    PutBe32(header, r.height);
    header.insert(header.end(), {static_cast<uint8_t>(r.bitDepth), static_cast<uint8_t>(r.colourType), 0, 0,
                                 static_cast<uint8_t>(r.interlaced ? 1 : 0)});
    auto add = [&](const Bytes& chunk) { png.insert(png.end(), chunk.begin(), chunk.end()); };
    add(Chunk("IHDR", header));
    if (!r.palette.empty()) add(Chunk("PLTE", r.palette));
    if (!r.transparency.empty()) add(Chunk("tRNS", r.transparency));
    for (const Bytes& chunk : r.chunksBeforeData) add(chunk);
    add(Chunk("IDAT", Compress(Scanlines(r))));
    add(Chunk("IEND", {}));
    return png;
}

// Stored rows whose bytes differ from row to row and byte to byte.
std::vector<Bytes> PatternRows(uint32_t width, uint32_t height, int colourType, int bitDepth) {
    PngLayout layout = Layout(colourType, bitDepth, width);
    std::vector<Bytes> rows(height, Bytes(PngRowBytes(layout)));
    for (uint32_t y = 0; y < height; ++y)
        for (size_t i = 0; i < rows[y].size(); ++i) rows[y][i] = static_cast<uint8_t>((y * 131 + i * 29) * 0x9E37 >> 7);
    return rows;
}

PngRecipe Pattern(uint32_t width, uint32_t height, int colourType, int bitDepth) {
    PngRecipe r;
    r.width = width;
    r.height = height;
    r.colourType = colourType;
    r.bitDepth = bitDepth;
    r.rows = PatternRows(width, height, colourType, bitDepth);
    if (colourType == 3) {
        // 200 entries at 8 bits, so that some indices lie past the palette.
        const int entries = std::min(200, 1 << bitDepth);
        for (int i = 0; i < 3 * entries; ++i) r.palette.push_back(static_cast<uint8_t>(i * 7));
        r.transparency = {0, 64, 128, 255, 1};
        r.transparency.resize(std::min<size_t>(r.transparency.size(), static_cast<size_t>(entries)));
    }
    return r;
}

Colours AllColours(const ImageReader& image) {
    const size_t width = static_cast<size_t>(image.Width());
    Colours colours(width * static_cast<size_t>(image.Height()));
    for (int y = 0; y < image.Height(); ++y) image.ReadRow(y, 0, width, colours.data() + static_cast<size_t>(y) * width);
    return colours;
}

// The same rows asked for bottom row first, in two pieces each: every row
// but the last one starts the decoding over.
Colours ColoursBackwardInPieces(const ImageReader& image) {
    const size_t width = static_cast<size_t>(image.Width());
    Colours colours(width * static_cast<size_t>(image.Height()));
    for (int y = image.Height() - 1; y >= 0; --y) {
        uint32_t* row = colours.data() + static_cast<size_t>(y) * width;
        image.ReadRow(y, width / 2, width - width / 2, row + width / 2);
        image.ReadRow(y, 0, width / 2, row);
    }
    return colours;
}

// What the recipe's rows hold by the rules of png_samples.h.
Colours ExpectedColours(const PngRecipe& r, const PngLayout& layout) {
    Colours colours(size_t{r.width} * r.height);
    for (uint32_t y = 0; y < r.height; ++y) PngRowToColours(layout, r.rows[y].data(), 0, r.width, colours.data() + size_t{y} * r.width);
    return colours;
}

PngLayout LayoutOf(const PngRecipe& r) {
    PngLayout layout = Layout(r.colourType, r.bitDepth, r.width);
    for (size_t i = 0; i < r.palette.size() / 3; ++i) {
        const uint32_t alpha = i < r.transparency.size() ? r.transparency[i] : 255;
        layout.palette[i] = uint32_t{r.palette[3 * i]} | uint32_t{r.palette[3 * i + 1]} << 8 |
                            uint32_t{r.palette[3 * i + 2]} << 16 | alpha << 24;
    }
    layout.paletteSize = static_cast<int>(r.palette.size() / 3);
    return layout;
}

std::unique_ptr<PngReader> FromMemory(const Bytes& bytes) {
    auto png = std::make_unique<PngReader>();
    png->LoadFromMemory(bytes.data(), bytes.size());
    return png;
}

// Every layout, plain and interlaced, at sizes that leave passes empty or
// partly filled and rows that end inside a byte; the reader's rows in order
// and backward, in pieces, equal the recipe's rows by the rules. 16-bit RGB
// and RGB + alpha, interlaced, are kept as colours, the rest as stored rows.
TEST(PngReader, EveryLayoutDecodesInAnyOrderPlainOrInterlaced) {
    const std::pair<int, int> layouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 2}, {13, 11}};
    for (const auto& [colourType, bitDepth] : layouts) {
        for (const auto& [width, height] : sizes) {
            for (const bool interlaced : {false, true}) {
                SCOPED_TRACE(std::to_string(colourType) + "/" + std::to_string(bitDepth) + " " + std::to_string(width) +
                             "x" + std::to_string(height) + (interlaced ? " interlaced" : ""));
                PngRecipe recipe = Pattern(width, height, colourType, bitDepth);
                recipe.interlaced = interlaced;
                const std::unique_ptr<PngReader> png = FromMemory(MakePng(recipe));
                ASSERT_EQ(png->Width(), static_cast<int>(width));
                ASSERT_EQ(png->Height(), static_cast<int>(height));
                EXPECT_TRUE(png->HasAlpha());
                const Colours expected = ExpectedColours(recipe, LayoutOf(recipe));
                EXPECT_EQ(AllColours(*png), expected);
                EXPECT_EQ(ColoursBackwardInPieces(*png), expected);
            }
        }
    }
}

TEST(PngReader, TransparencyKeyAndPaletteAlphaComeFromTheFile) {
    PngRecipe grey = Pattern(4, 1, 0, 16);
    grey.rows = {{0x12, 0x34, 0x12, 0x35, 0xAB, 0xCD, 0x12, 0x34}};
    grey.transparency = {0x12, 0x34};
    EXPECT_EQ(Hex(AllColours(*FromMemory(MakePng(grey)))), " 00121212 FF121212 FFABABAB 00121212");

    PngRecipe rgb = Pattern(2, 1, 2, 8);
    rgb.rows = {{0xFF, 0x00, 0xFF, 0x01, 0x02, 0x03}};
    rgb.transparency = {0, 0xFF, 0, 0, 0, 0xFF};
    EXPECT_EQ(Hex(AllColours(*FromMemory(MakePng(rgb)))), " 00FF00FF FF030201");

    // tRNS shorter than the palette: the entries it leaves out are opaque.
    PngRecipe palette = Pattern(4, 1, 3, 2);
    palette.palette = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    palette.transparency = {0x40};
    palette.rows = {{0b00'01'10'11}};
    EXPECT_EQ(Hex(AllColours(*FromMemory(MakePng(palette)))), " 40030201 FF060504 FF090807 FF000000");
}

// -------------------------------------------------------------- damage --

// Sets one byte of the first chunk of that type, `at` bytes from its length
// field; its checksum stays as it was.
Bytes Patched(Bytes png, const char* type, size_t at, uint8_t value) {
    for (size_t i = 8; i + 8 <= png.size(); i += 12 + ReadBe32(&png[i])) {
        if (std::memcmp(&png[i + 4], type, 4) == 0) {
            png.at(i + at) = value;
            return png;
        }
    }
    throw std::logic_error(std::string("no chunk ") + type);
}

// The offset of the first chunk of that type.
size_t ChunkAt(const Bytes& png, const char* type) {
    for (size_t i = 8; i + 8 <= png.size(); i += 12 + ReadBe32(&png[i]))
        if (std::memcmp(&png[i + 4], type, 4) == 0) return i;
    throw std::logic_error(std::string("no chunk ") + type);
}

// The first chunk of that type with a checksum that no longer fits.
Bytes ChecksumBroken(Bytes png, const char* type) {
    const size_t at = ChunkAt(png, type);
    png[at + 8 + ReadBe32(&png[at])] ^= 0xFF;
    return png;
}

Bytes Cut(Bytes png, size_t size) {
    png.resize(size);
    return png;
}

// Loading, then every row: damage in the image data shows only when its row
// is decoded.
std::string Outcome(const Bytes& bytes) {
    return ErrorOf([&] { AllColours(*FromMemory(bytes)); });
}

std::string Invalid(const char* reason) {
    return InvalidGraphicError(GraphicCause::MalformedData, std::string("PNG image is not valid (") + reason + ")");
}

TEST(PngReader, DamageIsRefusedWithItsReason) {
    const Bytes good = MakePng(Pattern(40, 30, 6, 8));
    const size_t data = ChunkAt(good, "IDAT");
    const size_t dataEnd = ChunkAt(good, "IEND");
    const std::string shortFile = std::string("EReadError: ") + kMsgStreamRead;

    PngRecipe noPalette = Pattern(4, 4, 3, 8);
    noPalette.palette.clear();
    noPalette.transparency.clear();
    PngRecipe alphaWithKey = Pattern(4, 4, 6, 8);
    alphaWithKey.transparency = {0, 1, 0, 2, 0, 3};
    PngRecipe unknownCritical = Pattern(4, 4, 6, 8);
    unknownCritical.chunksBeforeData = {Chunk("ABCD", {1, 2, 3})};
    PngRecipe brokenText = Pattern(4, 4, 6, 8);
    Bytes text = Chunk("tEXt", {'a', 0, 'b'});
    text[10] = 'c';  // its checksum no longer fits
    brokenText.chunksBeforeData = {text};
    // A compressed text that expands past the chunk limits.
    PngRecipe textBomb = Pattern(4, 4, 6, 8);
    Bytes bomb = {'b', 'o', 'm', 'b', 0, 0};
    const Bytes expanded = Compress(Bytes(size_t{17} << 20, 'a'));
    bomb.insert(bomb.end(), expanded.begin(), expanded.end());
    textBomb.chunksBeforeData = {Chunk("zTXt", bomb)};

    const std::vector<std::pair<const char*, std::pair<Bytes, std::string>>> cases = {
        {"whole", {good, "no error"}},
        {"a bad ancillary chunk is skipped", {MakePng(brokenText), "no error"}},
        {"header checksum", {ChecksumBroken(good, "IHDR"), Invalid("invalid chunk checksum")}},
        {"bit depth 3", {Patched(good, "IHDR", 16, 3), Invalid("invalid bit depth")}},
        {"colour type 1", {Patched(good, "IHDR", 17, 1), Invalid("invalid color type")}},
        {"image data checksum, read after the last row", {ChecksumBroken(good, "IDAT"), Invalid("invalid chunk checksum")}},
        {"image data that is not deflate", {Patched(good, "IDAT", 8, 0xFF), Invalid("IDAT stream error")}},
        {"palette image without a palette", {MakePng(noPalette), Invalid("missing PLTE for indexed image")}},
        {"tRNS beside an alpha channel is passed over", {MakePng(alphaWithKey), "no error"}},
        {"unknown critical chunk", {MakePng(unknownCritical), Invalid("unknown critical chunk")}},
        {"compressed text past the limits", {MakePng(textBomb), Invalid("reached chunk/cache limits")}},
        // A file that ends too early is a read error, as for BMP.
        {"signature alone", {Cut(good, 8), shortFile}},
        {"cut inside the image data", {Cut(good, data + 100), shortFile}},
        {"cut before IEND", {Cut(good, dataEnd), shortFile}},
        {"IEND checksum", {ChecksumBroken(good, "IEND"), Invalid("invalid chunk checksum")}},
    };
    for (const auto& [name, c] : cases) EXPECT_EQ(Outcome(c.first), c.second) << name;
}

// IEND's checksum is the file's last 4 bytes: a file that lacks any of them
// ends too early, decoded row by row or, interlaced, whole.
TEST(PngReader, FileCutInsideIendIsAReadError) {
    const std::string shortFile = std::string("EReadError: ") + kMsgStreamRead;
    for (const bool interlaced : {false, true}) {
        PngRecipe recipe = Pattern(9, 7, 2, 8);
        recipe.interlaced = interlaced;
        const Bytes good = MakePng(recipe);
        const std::string kind = interlaced ? " interlaced" : "";
        EXPECT_EQ(Outcome(good), "no error") << "whole" << kind;
        for (const size_t missing : {1, 2, 3, 4, 12})
            EXPECT_EQ(Outcome(Cut(good, good.size() - missing)), shortFile) << missing << " bytes short" << kind;
    }
}

TEST(PngReader, PixelLimitIsCheckedFromTheHeader) {
    // Only the header and a little data: the limits come first.
    auto claim = [](uint32_t width, uint32_t height) {
        PngRecipe r = Pattern(1, 1, 6, 8);
        Bytes png = MakePng(r);
        WriteBe32(&png[16], width);
        WriteBe32(&png[20], height);
        WriteBe32(&png[29], static_cast<uint32_t>(crc32(0, &png[12], 17)));
        return png;
    };
    using enum GraphicCause;
    EXPECT_EQ(Outcome(claim(16384, 16384)), Invalid("IDAT stream too short"));  // at the limit: the data is short
    EXPECT_EQ(Outcome(claim(16385, 16384)),
              InvalidGraphicError(TooLarge, "PNG image is too large (16385 x 16384 pixels; the limit is 268435456 pixels)"));
    EXPECT_EQ(Outcome(claim((1u << 28) + 1, 1)),
              InvalidGraphicError(TooLarge, "PNG image is too large (more than 268435456 pixels wide)"));
    EXPECT_EQ(Outcome(claim(1, 0x7FFFFFFF)),
              InvalidGraphicError(TooLarge, "PNG image is too large (more than 268435456 pixels high)"));
    EXPECT_EQ(Outcome(claim(0, 1)), Invalid("invalid image width"));

    const Bytes small = MakePng(Pattern(11, 10, 0, 8));
    PngReader png;
    EXPECT_EQ(ErrorOf([&] { png.LoadFromMemory(small.data(), small.size(), 109); }),
              InvalidGraphicError(TooLarge, "PNG image is too large (11 x 10 pixels; the limit is 109 pixels)"));
    EXPECT_EQ(ErrorOf([&] { png.LoadFromMemory(small.data(), small.size(), 110); }), "no error");
}

// An opaque red whose own word is the transparent one (red 224-231, green
// 0-3, blue 0-7) is stored as 0xE020, with alpha or without: only alpha
// below the threshold and the key colour make the transparent word.
TEST(PngReader, OpaqueRedsAreNotTransparent) {
    PngRecipe rgba;
    rgba.width = 5;
    rgba.rows = {{224, 0, 0, 255, 231, 3, 7, 128, 228, 2, 5, 127, 255, 0, 255, 255, 232, 0, 0, 255}};
    PngRecipe rgb = rgba;
    rgb.colourType = 2;
    rgb.rows = {{224, 0, 0, 231, 3, 7, 228, 2, 5, 255, 0, 255, 232, 0, 0}};
    const std::pair<PngRecipe, std::vector<uint16_t>> cases[] = {
        {rgba, {0xE020, 0xE020, 0xE000, 0xE000, 0xE800}},
        {rgb, {0xE020, 0xE020, 0xE020, 0xE000, 0xE800}},
    };
    for (const auto& [recipe, expected] : cases) {
        std::vector<uint16_t> words(5);
        MakePixelWords(*FromMemory(MakePng(recipe)), words.data());
        EXPECT_EQ(words, expected) << "colour type " << recipe.colourType;
    }
}

TEST(PngReader, FailedLoadKeepsThePreviousImage) {
    const Bytes good = MakePng(Pattern(5, 3, 2, 8));
    const Bytes bad = ChecksumBroken(good, "IHDR");
    PngReader png;
    png.LoadFromMemory(good.data(), good.size());
    const Colours before = AllColours(png);
    EXPECT_THROW(png.LoadFromMemory(bad.data(), bad.size()), EInvalidGraphic);
    EXPECT_EQ(AllColours(png), before);
    uint32_t colour;
    EXPECT_THROW(png.ReadRow(3, 0, 1, &colour), std::out_of_range);
    EXPECT_THROW(png.ReadRow(0, 4, 2, &colour), std::out_of_range);
}

// ------------------------------------------------------ files and pipes --

class PngFileTest : public testrun::FolderTest {
protected:
    PngFileTest() : FolderTest("pixbake-png") {}
};

// Over a megabyte of image data that deflate cannot shrink much: more than
// one block of a regular file.
PngRecipe Large(uint32_t width) {
    PngRecipe large = Pattern(width, 500, 6, 8);
    uint32_t noise = 1;
    for (Bytes& row : large.rows)
        for (uint8_t& byte : row) byte = static_cast<uint8_t>((noise = noise * 1664525 + 1013904223) >> 24);
    return large;
}

// A pipe is kept as read, so that the decoding can start over from it, and
// read no further than IEND.
TEST_F(PngFileTest, FilesAndPipesDecodeLikeMemory) {
    for (const auto& [name, recipe] : {std::pair{"large", Large(700)}, std::pair{"small", Pattern(9, 7, 3, 4)}}) {
        SCOPED_TRACE(name);
        const Bytes bytes = MakePng(recipe);
        const Colours expected = AllColours(*FromMemory(bytes));

        testrun::WriteFile(work_ / "file.png", std::string(bytes.begin(), bytes.end()));
        PngReader fromFile;
        fromFile.LoadFromPathForTesting((work_ / "file.png").string());
        EXPECT_EQ(AllColours(fromFile), expected);
        EXPECT_EQ(ColoursBackwardInPieces(fromFile), expected);

        Bytes padded = bytes;  // bytes after IEND are left unread
        padded.resize(bytes.size() + (size_t{1} << 20), 0xEE);
        fs::remove(work_ / "pipe.png");
        testrun::FifoFeeder feeder(work_ / "pipe.png", padded);
        std::unique_ptr<ImageReader> fromPipe = LoadImageFile((work_ / "pipe.png").string());
        EXPECT_EQ(AllColours(*fromPipe), expected);
        EXPECT_EQ(ColoursBackwardInPieces(*fromPipe), expected);
        fromPipe.reset();
        EXPECT_LT(feeder.Finish(), padded.size());
    }
}

// Starting over reads the file again: one whose header has changed meanwhile
// is a read error, as for a BMP that shrinks while its rows are read.
TEST_F(PngFileTest, FileChangedBeforeTheDecodingStartsOverIsAReadError) {
    const fs::path path = work_ / "file.png";
    const Bytes first = MakePng(Large(700));
    testrun::WriteFile(path, std::string(first.begin(), first.end()));
    PngReader png;
    png.LoadFromPathForTesting(path.string());
    AllColours(png);
    const Bytes wider = MakePng(Large(701));
    testrun::WriteFile(path, std::string(wider.begin(), wider.end()));
    uint32_t colours[700];
    EXPECT_EQ(ErrorOf([&] { png.ReadRow(0, 0, 700, colours); }), std::string("EReadError: ") + kMsgStreamRead);
}

// The first bytes decide, never the name.
TEST_F(PngFileTest, LoadImageFileChoosesTheDecoderByTheFirstBytes) {
    const Bytes png = MakePng(Pattern(3, 2, 6, 8));
    const Bytes bmp = bmptest::MakeColourBmp(2, 1, {0x0000FF, 0x00FF00});
    auto write = [&](const char* name, const Bytes& bytes) {
        testrun::WriteFile(work_ / name, std::string(bytes.begin(), bytes.end()));
        return (work_ / name).string();
    };
    const std::unique_ptr<ImageReader> pngNamedBmp = LoadImageFile(write("sprite.bmp", png));
    EXPECT_TRUE(pngNamedBmp->HasAlpha());
    EXPECT_EQ(AllColours(*pngNamedBmp), AllColours(*FromMemory(png)));
    const std::unique_ptr<ImageReader> bmpNamedPng = LoadImageFile(write("sprite.png", bmp));
    EXPECT_FALSE(bmpNamedPng->HasAlpha());
    EXPECT_EQ(Hex(AllColours(*bmpNamedPng)), " 000000FF 0000FF00");

    const std::unique_ptr<ImageReader> empty = LoadImageFile(write("empty.png", {}));
    EXPECT_EQ(empty->Width(), 0);
    EXPECT_EQ(empty->Height(), 0);
    const Bytes signature(png.begin(), png.begin() + 8);
    EXPECT_EQ(ErrorOf([&] { LoadImageFile(write("signature.png", signature)); }),
              std::string("EReadError: ") + kMsgStreamRead);
    Bytes notQuite = png;
    notQuite[3] = 'g';
    EXPECT_EQ(ErrorOf([&] { LoadImageFile(write("png.bmp", notQuite)); }), InvalidGraphicError(GraphicCause::NotAnImage));
}

// 8192 x 8192 pixels in a file of a few hundred KiB: decoded a row at a
// time, they convert in far less memory than the 256 MiB their colours alone
// would take.
TEST_F(PngFileTest, LargeImageConvertsRowByRowUnderAMemoryLimit) {
#ifdef PIXBAKE_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    constexpr uint32_t kSide = 8192;
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBe32(header, kSide);
    PutBe32(header, kSide);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    const Bytes headerChunk = Chunk("IHDR", header);
    png.insert(png.end(), headerChunk.begin(), headerChunk.end());
    // Opaque blue rows, deflated a row at a time.
    Bytes row(1 + 4 * size_t{kSide});
    for (size_t x = 0; x < kSide; ++x) std::memcpy(&row[1 + 4 * x], "\x10\x20\xF0\xFF", 4);
    z_stream stream = {};
    deflateInit(&stream, 1);
    Bytes data(1 << 16), compressed;
    for (uint32_t y = 0; y <= kSide; ++y) {
        stream.next_in = row.data();
        stream.avail_in = y < kSide ? static_cast<uInt>(row.size()) : 0;
        int result;
        do {
            stream.next_out = data.data();
            stream.avail_out = static_cast<uInt>(data.size());
            result = deflate(&stream, y < kSide ? Z_NO_FLUSH : Z_FINISH);
            compressed.insert(compressed.end(), data.data(), stream.next_out);
        } while (stream.avail_out == 0 || (y == kSide && result != Z_STREAM_END));
    }
    deflateEnd(&stream);
    for (const Bytes& chunk : {Chunk("IDAT", compressed), Chunk("IEND", {})}) png.insert(png.end(), chunk.begin(), chunk.end());
    testrun::WriteFile(work_ / "sheet.png", std::string(png.begin(), png.end()));

    testrun::Launch launch;
    launch.argv = {PIXBAKE_BINARY, "sheet.png"};
    launch.folder = work_;
    launch.addressSpaceLimit = rlim_t{192} << 20;
    const testrun::RunResult run = testrun::RunProgram(launch);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Ready\n");
    EXPECT_TRUE(fs::exists(work_ / "sheet.tsa"));
}

}  // namespace
