// tsatool: the size rule and the unpacked BMP in process, then the built
// program as a user meets it, next to pixbake: the round trip BMP -> packet
// -> BMP -> packet, the info lines, malformed packets and the command line.
//
// Children run in a new session with standard input from /dev/null, standard
// output going to a file and standard error to a pipe that is drained as they
// run, so nothing can wait on a terminal or a full pipe.
#include <gtest/gtest.h>

#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "image/bmp_reader.h"
#include "image/png_reader.h"
#include "packet/inspect.h"
#include "packet/packet.h"
#include "packet/pixel_word.h"
#include "packet/unpacked_image.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"
#include "platform/little_endian.h"
#include "tests/bmp_writer.h"
#include "tests/run_program.h"
#include "tools/pixel_font.h"
#include "tools/sheet.h"

namespace {

namespace fs = std::filesystem;
using testrun::ReadFile;
using testrun::RunResult;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// ------------------------------------------------------------- packets --

Bytes Header(PacketForm form, int32_t number, uint32_t width, uint32_t height) {
    ByteBuffer header;
    WritePacketHeader(header, form, number, width, height);
    return Bytes(header.Memory(), header.Memory() + header.Size());
}

Bytes RawPacket(int32_t number, uint32_t width, uint32_t height, const Words& words) {
    Bytes bytes = Header(PacketForm::Raw, number, width, height);
    for (uint16_t word : words) {
        bytes.push_back(static_cast<uint8_t>(word));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    return bytes;
}

Bytes CompressedPacket(int32_t number, uint32_t width, uint32_t height, const Words& words) {
    Bytes bytes = Header(PacketForm::Compressed, number, width, height);
    Bytes tokens(words.size() * 4);
    tokens.resize(EncodeRuns(words.data(), words.size(), tokens.data()));
    bytes.insert(bytes.end(), tokens.begin(), tokens.end());
    return bytes;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ------------------------------------------------------- size candidates --

// Every (w, h) with w * h = pixels, by trying every width.
std::string Naive(uint8_t widthByte, uint8_t heightByte, uint64_t pixels) {
    std::vector<PacketSize> sizes;
    if (pixels == 0 && widthByte == 0 && heightByte == 0) sizes.push_back({0, 0});
    for (uint64_t w = 1; w <= pixels; ++w)
        if (pixels % w == 0 && w % 256 == widthByte && (pixels / w) % 256 == heightByte)
            sizes.push_back({w, pixels / w});
    return DescribeSizes(sizes);
}

TEST(TsatoolSize, CandidatesFollowTheHeaderBytes) {
    struct Case {
        uint8_t widthByte, heightByte;
        uint64_t pixels;
        std::string sizes;
    };
    const Case cases[] = {
        {3, 2, 6, "3x2"},
        {1, 1, 1, "1x1"},
        {255, 255, 65025, "255x255"},
        {0, 1, 256, "256x1"},  // a 0 byte is 256 when nothing smaller fits
        {1, 0, 256, "1x256"},
        {44, 1, 300, "300x1"},
        {0, 0, 65536, "256x256"},  // the square root itself is a candidate once
        {0, 0, 131072, "256x512 or 512x256"},
        {1, 1, 257, "1x257 or 257x1"},
        {1, 1, 66049, "1x66049 or 257x257 or 66049x1"},
        {0, 0, 0, "0x0"},  // the empty image
        {1, 1, 0, ""},
        {2, 3, 7, ""},
        {0, 0, 256, ""},
        {3, 2, 518, "259x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.widthByte) + ", " + std::to_string(c.heightByte) + ", " +
                     std::to_string(c.pixels));
        EXPECT_EQ(DescribeSizes(SizeCandidates(c.widthByte, c.heightByte, c.pixels)), c.sizes);
    }
}

TEST(TsatoolSize, AgreesWithTryingEveryWidth) {
    // Every header byte pair that some factorisation of these counts gives,
    // plus pairs that none gives.
    std::vector<uint64_t> counts;
    for (uint64_t n = 1; n <= 1500; ++n) counts.push_back(n);
    for (uint64_t n : {65535u, 65536u, 65537u, 66049u, 131072u, 196608u, 720720u}) counts.push_back(n);
    for (uint64_t n : counts) {
        SCOPED_TRACE(n);
        for (uint64_t w = 1; w * w <= n; ++w) {
            if (n % w != 0) continue;
            for (auto [a, b] : {std::pair{w, n / w}, std::pair{n / w, w}}) {
                const auto wb = static_cast<uint8_t>(a), hb = static_cast<uint8_t>(b);
                ASSERT_EQ(DescribeSizes(SizeCandidates(wb, hb, n)), Naive(wb, hb, n));
                const auto other = static_cast<uint8_t>(hb + 1);
                ASSERT_EQ(DescribeSizes(SizeCandidates(wb, other, n)), Naive(wb, other, n));
            }
        }
    }
}

// --------------------------------------------------------- unpacked BMP --

uint32_t U32At(const ByteBuffer& bytes, size_t at) { return ReadLe32(bytes.Memory() + at); }

TEST(TsatoolUnpackedBmp, HeaderPixelsAndRowOrder) {
    // 2 x 2, top row: transparent, black; bottom row: mid grey-green, white.
    const Words words = {kTransparentWord, 0x0000, 0x8410, 0xFFFF};
    ByteBuffer bmp;
    WriteUnpackedBmp(words, 2, 2, bmp);
    ASSERT_EQ(bmp.Size(), 138u + 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bmp.Memory()), 2), "BM");
    EXPECT_EQ(U32At(bmp, 2), 154u);   // file size
    EXPECT_EQ(U32At(bmp, 10), 138u);  // data offset
    EXPECT_EQ(U32At(bmp, 14), 124u);  // header size
    EXPECT_EQ(U32At(bmp, 18), 2u);    // width
    EXPECT_EQ(U32At(bmp, 22), 2u);    // height, positive: bottom-up
    EXPECT_EQ(U32At(bmp, 26), 1u | 32u << 16);  // planes, bits per pixel
    EXPECT_EQ(U32At(bmp, 30), 3u);              // bit fields
    EXPECT_EQ(U32At(bmp, 54), 0x00FF0000u);
    EXPECT_EQ(U32At(bmp, 58), 0x0000FF00u);
    EXPECT_EQ(U32At(bmp, 62), 0x000000FFu);
    EXPECT_EQ(U32At(bmp, 66), 0xFF000000u);  // alpha
    // The bottom row is stored first. 0x8410 is red 16, green 32, blue 16:
    // widened by repeating the top bits, 0x84, 0x82, 0x84.
    EXPECT_EQ(U32At(bmp, 138), 0xFF848284u);
    EXPECT_EQ(U32At(bmp, 142), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(bmp, 146), 0x00FF00FFu);  // transparent: the key colour, alpha 0
    EXPECT_EQ(U32At(bmp, 150), 0xFF000000u);
}

TEST(TsatoolUnpackedBmp, EveryWordComesBackThroughTheLoader) {
    // All 65536 words as a 256 x 256 image: pixbake's loader and
    // MakePixelWords give each word back, except the key colour's, which it
    // always stores as the transparent word.
    Words words(65536);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i);
    ByteBuffer bmp;
    WriteUnpackedBmp(words, 256, 256, bmp);
    BmpReader bitmap;
    bitmap.LoadFromMemory(bmp.Memory(), bmp.Size());
    ASSERT_EQ(bitmap.Width(), 256);
    ASSERT_EQ(bitmap.Height(), 256);
    Words back(words.size());
    MakePixelWords(bitmap, back.data());
    for (size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(back[i], ReplaceKeyWord(words[i])) << "word " << i;
    }
}

TEST(TsatoolUnpackedBmp, EmptyImageIsAnEmptyFile) {
    ByteBuffer bmp;
    WriteUnpackedBmp({}, 0, 0, bmp);
    EXPECT_EQ(bmp.Size(), 0u);
}

// --------------------------------------------------------- unpacked PNG --

// The PNG's pixels as libspng decodes them to 8-bit RGBA, 0xAABBGGRR, with
// its header's width, height, depth and colour type.
struct DecodedPng {
    spng_ihdr header = {};
    std::vector<uint32_t> pixels;
};

DecodedPng DecodeWithSpng(const ByteBuffer& png) {
    DecodedPng decoded;
    spng_ctx* context = spng_ctx_new(0);
    size_t size = 0;
    EXPECT_EQ(spng_set_png_buffer(context, png.Memory(), png.Size()), 0);
    EXPECT_EQ(spng_get_ihdr(context, &decoded.header), 0);
    EXPECT_EQ(spng_decoded_image_size(context, SPNG_FMT_RGBA8, &size), 0);
    decoded.pixels.resize(size / 4);
    EXPECT_EQ(spng_decode_image(context, decoded.pixels.data(), size, SPNG_FMT_RGBA8, 0), 0);
    spng_ctx_free(context);
    return decoded;
}

TEST(TsatoolUnpackedPng, EveryWordWithItsAlpha) {
    // All 65536 words as a 256 x 256 image. libspng reads each pixel as the
    // colour its word stands for, opaque, and the transparent word as the
    // key colour with alpha 0; pixbake's loader gives each word back, except
    // the key colour's, which it always stores as the transparent word.
    Words words(65536);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i);
    ByteBuffer png;
    WriteUnpackedPng(words, 256, 256, png);

    const DecodedPng decoded = DecodeWithSpng(png);
    EXPECT_EQ(decoded.header.width, 256u);
    EXPECT_EQ(decoded.header.height, 256u);
    EXPECT_EQ(decoded.header.bit_depth, 8);
    EXPECT_EQ(decoded.header.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    ASSERT_EQ(decoded.pixels.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t alpha = words[i] == kTransparentWord ? 0 : 0xFF000000u;
        ASSERT_EQ(decoded.pixels[i], ToColour(words[i]) | alpha) << "word " << i;
    }
    EXPECT_EQ(decoded.pixels[kTransparentWord], 0x00FF00FFu);

    PngReader reader;
    reader.LoadFromMemory(png.Memory(), png.Size());
    Words back(words.size());
    MakePixelWords(reader, back.data());
    for (size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(back[i], ReplaceKeyWord(words[i])) << "word " << i;
    }
}

TEST(TsatoolUnpackedPng, RowOrderAndEmptyImage) {
    // 3 x 2, top row first; one row of one pixel; no pixels at all.
    const Words words = {0x0001, 0x0020, 0x0800, kTransparentWord, 0xFFFF, 0x0000};
    ByteBuffer png;
    WriteUnpackedPng(words, 3, 2, png);
    const DecodedPng decoded = DecodeWithSpng(png);
    EXPECT_EQ(decoded.header.width, 3u);
    EXPECT_EQ(decoded.header.height, 2u);
    EXPECT_EQ(decoded.pixels,
              (std::vector<uint32_t>{0xFF080000, 0xFF000400, 0xFF000008, 0x00FF00FF, 0xFFFFFFFF, 0xFF000000}));

    ByteBuffer single;
    WriteUnpackedPng({0x8410}, 1, 1, single);
    EXPECT_EQ(DecodeWithSpng(single).pixels, std::vector<uint32_t>{0xFF848284});

    ByteBuffer empty;
    WriteUnpackedPng({}, 0, 0, empty);
    EXPECT_EQ(empty.Size(), 0u);
}

// ------------------------------------------------------------ info JSON --

TEST(TsatoolInfoJson, FileNamesAreJsonStrings) {
    PacketFacts facts;
    facts.sizes = {{1, 1}};
    const std::pair<std::string, std::string> cases[] = {
        {"art/coin.tsa", R"("art/coin.tsa")"},
        {"say \"hi\".tsa", R"("say \"hi\".tsa")"},
        {"C:\\art\\x.tsa", R"("C:\\art\\x.tsa")"},
        {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},  // DEL needs no escape
        {"caf\xc3\xa9 \xe7\xb2\xbe \xf0\x9f\x91\xbe", "\"caf\xc3\xa9 \xe7\xb2\xbe \xf0\x9f\x91\xbe\""},  // kept
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF
        {"\xff.tsa", R"("\ufffd.tsa")"},
        {"\x80", R"("\ufffd")"},                          // a continuation byte alone
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                // '/' written overlong
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},      // the same in three bytes
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
        {"\xe2\x82", R"("\ufffd\ufffd")"},                // cut short at the end
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},              // ... or by another character
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string line = FormatInfoJson(name, facts);
        EXPECT_EQ(line.substr(0, line.find(",\"number\":")), "{\"file\":" + json);
    }
}

// --------------------------------------------------------- the programs --

void WriteBytes(const fs::path& path, const Bytes& bytes) { bmptest::WriteFile(path.string(), bytes); }

class TsatoolTest : public testrun::FolderTest {
protected:
    TsatoolTest() : FolderTest("tsatool") {}

    // Runs the program in the work folder. Standard output goes to `out`
    // (a file under root_ unless given), standard error to a pipe.
    RunResult Run(const char* program, const std::vector<std::string>& args, fs::path out = {}) {
        testrun::Launch launch;
        launch.argv = {program};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.folder = work_;
        launch.redirect = testrun::Redirect::File;
        launch.outFile = out.empty() ? root_ / "stdout.txt" : out;
        RunResult run = testrun::RunProgram(launch);
        if (!run.exited) run.code = -1;  // a signal is no exit status
        return run;
    }
    RunResult Tsatool(const std::vector<std::string>& args, fs::path out = {}) {
        return Run(TSATOOL_BINARY, args, out);
    }
    RunResult Pixbake(const std::vector<std::string>& args) { return Run(PIXBAKE_BINARY, args); }
};

constexpr const char* kHint = "Try 'tsatool --help' for more information.\n";
constexpr const char* kUsage =
    "Usage: tsatool info [--width W] [--json] FILE.tsa...\n"
    "       tsatool unpack [--width W] [--force] [--png] [--output-dir DIR] FILE.tsa...\n"
    "       tsatool carray [--width W] [--name NAME] [--output FILE [--extern]]\n"
    "                      FILE.tsa[:W]...\n"
    "       tsatool sheet --output OUT.png [--width W] [--scale N] FILE.tsa...\n";

// A packet that both commands handle without trouble, and its info line.
const Bytes kGood = RawPacket(3, 1, 2, {0x1234, kTransparentWord});
constexpr const char* kGoodLine =
    "good.tsa: packet 3, 1x2, raw, 2 pixels, 1 transparent, 28 bytes, compressed form 38 bytes\n";

// ------------------------------------------------------------ round trip --

TEST_F(TsatoolTest, RoundTripGivesThePacketBack) {
    using bmptest::BmpRecipe;
    struct Case {
        std::string name;
        BmpRecipe recipe;
        std::vector<std::string> options;  // for unpack
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, BmpRecipe recipe, std::vector<std::string> options = {}) {
        cases.push_back({std::move(name), std::move(recipe), std::move(options)});
    };
    auto ramp = [](size_t n, uint32_t modulo, uint32_t step) {
        std::vector<uint32_t> values(n);
        for (size_t i = 0; i < n; ++i) values[i] = static_cast<uint32_t>((i * step + i / 5) % modulo);
        return values;
    };
    // Colour tables hold the key, a near neighbour of it (also the key's word)
    // and a dark red whose word is the transparent code itself.
    const std::vector<uint32_t> palette = {0xFF00FF, 0xFA03FB, 0x0000E0, 0x123456, 0xFFFFFF, 0x000000,
                                           0x808080, 0x00FF00, 0x0000FF, 0xFF0000, 0x7F7F7F, 0x010203,
                                           0xFEFEFE, 0x0F0F0F, 0xF0F0F0, 0x555555};
    {
        BmpRecipe r;
        r.width = 9, r.height = 5, r.bitsPerPixel = 8, r.palette = palette, r.pixels = ramp(45, 16, 7);
        add("palette8", r);
        r.bitsPerPixel = 4, r.headerSize = 12;
        add("palette4-core", r);
        r.bitsPerPixel = 1, r.headerSize = 40, r.palette = {0xFF00FF, 0x336699}, r.pixels = ramp(45, 2, 3);
        add("mono", r);
    }
    {
        BmpRecipe r;
        r.width = 7, r.height = 6, r.bitsPerPixel = 16, r.pixels = ramp(42, 0x10000, 4099);
        add("x1555", r);
        r.compression = 3, r.masks = {0xF800, 0x07E0, 0x001F}, r.pixels[0] = 0xF81F;
        add("565-fields", r);
    }
    {
        BmpRecipe r;
        r.width = 11, r.height = 7, r.pixels = ramp(77, 0x1000000, 2654435761u);
        add("24-noise", r);  // a raw packet
        r.height = -7;
        add("24-top-down", r);
        r.height = 7, r.pixels = std::vector<uint32_t>(77, 0x3060C0);
        r.pixels[40] = 0xFF00FF;
        add("24-solid", r);  // a compressed packet
        r.bitsPerPixel = 32, r.pixels = ramp(77, 0xFFFFFFFF, 2654435761u);
        add("32-plain", r);
        r.headerSize = 124, r.compression = 3, r.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        add("32-alpha-fields", r);
    }
    {
        // RLE8: two pixels, a delta over three, an early end of line, then end
        // of bitmap before the last row: the skipped pixels come out transparent.
        BmpRecipe r;
        r.width = 8, r.height = 3, r.bitsPerPixel = 8, r.compression = 1, r.palette = palette;
        r.data = Bytes{2, 3, 0, 2, 3, 0, 2, 6, 0, 0, 8, 9, 0, 1};
        add("rle8-holes", r);
    }
    {
        BmpRecipe r;
        r.width = 300, r.height = 1, r.pixels = ramp(300, 0x1000000, 97);
        add("wide-exact", r);
        r.width = 256, r.height = 512, r.pixels = ramp(256 * 512, 0x1000000, 40503);
        add("ambiguous-256", r, {"--width", "256"});
        r.width = 512, r.height = 256;
        add("ambiguous-512", r, {"--width=512"});
    }

    // Each packet goes back through a BMP in back/ and through a PNG in
    // back-png/ (unpack --png).
    fs::create_directory(work_ / "back");
    fs::create_directory(work_ / "back-png");
    bool seen[2] = {false, false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bmp = c.name + ".bmp", tsa = c.name + ".tsa";
        WriteBytes(work_ / bmp, bmptest::MakeBmp(c.recipe));
        ASSERT_EQ(Pixbake({"-n", bmp, "-77"}).code, 0);
        const std::string packet = ReadFile(work_ / tsa);
        ASSERT_GE(packet.size(), 24u);
        seen[packet[22] == '\x88'] = true;
        for (const std::string format : {"bmp", "png"}) {
            SCOPED_TRACE(format);
            const std::string folder = format == "bmp" ? "back/" : "back-png/";
            const std::string back = folder + tsa;
            fs::copy_file(work_ / tsa, work_ / back);

            std::vector<std::string> args{"unpack"};
            if (format == "png") args.push_back("--png");
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(back);
            const RunResult unpack = Tsatool(args);
            EXPECT_EQ(unpack.code, 0);
            EXPECT_EQ(unpack.out, "");
            EXPECT_EQ(unpack.err, "");
            ASSERT_EQ(Pixbake({"-n", folder + c.name + "." + format, "-77"}).code, 0);
            EXPECT_TRUE(ReadFile(work_ / back) == packet) << "the packets differ";
        }
    }
    EXPECT_FALSE(fs::exists(work_ / "back-png" / "palette8.bmp")) << "--png writes no BMP";
    EXPECT_TRUE(seen[0] && seen[1]) << "the cases should give both forms";
}

TEST_F(TsatoolTest, EmptyImageRoundTrip) {
    // pixbake reads a 0-byte file as an empty image; unpack gives one back.
    WriteBytes(work_ / "empty.bmp", {});
    ASSERT_EQ(Pixbake({"empty.bmp"}).code, 0);
    const std::string packet = ReadFile(work_ / "empty.tsa");
    fs::remove(work_ / "empty.bmp");
    const RunResult run = Tsatool({"unpack", "empty.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(fs::file_size(work_ / "empty.bmp"), 0u);
    ASSERT_EQ(Pixbake({"empty.bmp"}).code, 0);
    EXPECT_EQ(ReadFile(work_ / "empty.tsa"), packet);
}

// ------------------------------------------------------------ info lines --

TEST_F(TsatoolTest, InfoLinesAndTheSizeRule) {
    // Raw: two transparent words, a run of three, a last word alone; the
    // compressed form would be 32 + 3 + 3 + 3 bytes.
    WriteBytes(work_ / "raw.tsa", RawPacket(-5, 3, 2, {kTransparentWord, kTransparentWord, 0x1234, 0x1234, 0x1234, 1}));
    // Compressed: a run of four and a literal of two, which raw would store in 36 bytes.
    WriteBytes(work_ / "comp.tsa", Join(Header(PacketForm::Compressed, 2147483647, 3, 2),
                                        {0x04, 0x00, 0xE0, 0xFE, 0x01, 0x00, 0x02, 0x00}));
    WriteBytes(work_ / "wide.tsa", CompressedPacket(0, 256, 1, Words(256, 7)));
    WriteBytes(work_ / "amb.tsa", CompressedPacket(1, 512, 256, Words(131072, kTransparentWord)));
    WriteBytes(work_ / "empty.tsa", Header(PacketForm::Raw, 0, 0, 0));
    WriteBytes(work_ / "good.tsa", kGood);
    WriteBytes(work_ / "say \"hi\"\n.tsa", kGood);
    WriteBytes(work_ / "bad.tsa", {});

    const std::string raw = "raw.tsa: packet -5, 3x2, raw, 6 pixels, 2 transparent, 36 bytes, compressed form 41 bytes\n";
    const std::string comp =
        "comp.tsa: packet 2147483647, 3x2, compressed, 6 pixels, 4 transparent, 40 bytes, raw form 36 bytes\n";
    const std::string wide = "wide.tsa: packet 0, 256x1, compressed, 256 pixels, 0 transparent, 41 bytes, raw form 536 bytes\n";
    const std::string ambTail = ", compressed, 131072 pixels, 131072 transparent, 3155 bytes, raw form 262168 bytes\n";
    const std::string empty = "empty.tsa: packet 0, 0x0, raw, 0 pixels, 0 transparent, 24 bytes, compressed form 32 bytes\n";
    // The same facts as JSON.
    const std::string rawJson = R"({"file":"raw.tsa","number":-5,"form":"raw","width":3,"height":2,"pixels":6,)"
                                R"("transparent":2,"bytes":36,"other_form_bytes":41})"
                                "\n";
    const std::string ambJsonHead = R"({"file":"amb.tsa","number":1,"form":"compressed",)";
    const std::string ambJsonTail =
        R"(,"pixels":131072,"transparent":131072,"bytes":3155,"other_form_bytes":262168})"
        "\n";
    const std::string quotedJson = R"({"file":"say \"hi\"\n.tsa","number":3,"form":"raw","width":1,"height":2,)"
                                   R"("pixels":2,"transparent":1,"bytes":28,"other_form_bytes":38})"
                                   "\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const Case cases[] = {
        {{"info", "raw.tsa", "comp.tsa", "wide.tsa", "empty.tsa"}, 0, raw + comp + wide + empty, ""},
        {{"info", "amb.tsa"}, 0, "amb.tsa: packet 1, ambiguous size 256x512 or 512x256" + ambTail, ""},
        {{"info", "--width", "512", "amb.tsa"}, 0, "amb.tsa: packet 1, 512x256" + ambTail, ""},
        {{"info", "amb.tsa", "--width=256"}, 0, "amb.tsa: packet 1, 256x512" + ambTail, ""},
        // The width holds for every file: one it does not fit is an error.
        {{"info", "--width", "300", "amb.tsa", "good.tsa"},
         1,
         "",
         "tsatool: amb.tsa: width 300 does not fit: 131072 pixels with width byte 0 and height byte 0 "
         "make 256x512 or 512x256\n"
         "tsatool: good.tsa: width 300 does not fit: 2 pixels with width byte 1 and height byte 2 make 1x2\n"},
        {{"info", "--width", "1", "good.tsa", "amb.tsa"},
         1,
         kGoodLine,
         "tsatool: amb.tsa: width 1 does not fit: 131072 pixels with width byte 0 and height byte 0 "
         "make 256x512 or 512x256\n"},
        // A file that fails has its line on standard error only.
        {{"info", "--json", "raw.tsa", "bad.tsa", "amb.tsa", "say \"hi\"\n.tsa"},
         1,
         rawJson + ambJsonHead + R"("sizes":[[256,512],[512,256]])" + ambJsonTail + quotedJson,
         "tsatool: bad.tsa: not a Tsa packet (no TileSheetArchive header)\n"},
        {{"info", "amb.tsa", "--width=512", "--json"}, 0, ambJsonHead + R"("width":512,"height":256)" + ambJsonTail, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult run = Tsatool(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(TsatoolTest, UnpackNeedsASettledSize) {
    WriteBytes(work_ / "amb.tsa", RawPacket(1, 512, 256, Words(131072, 0x0841)));
    RunResult run = Tsatool({"unpack", "amb.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tsatool: amb.tsa: the size is ambiguous: 256x512 or 512x256; choose one with --width\n");
    EXPECT_FALSE(fs::exists(work_ / "amb.bmp"));

    run = Tsatool({"unpack", "--width", "300", "amb.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "tsatool: amb.tsa: width 300 does not fit: 131072 pixels with width byte 0 and height byte 0 "
              "make 256x512 or 512x256\n");
    EXPECT_FALSE(fs::exists(work_ / "amb.bmp"));

    run = Tsatool({"unpack", "--width", "512", "amb.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    BmpReader bitmap;
    bitmap.LoadFromPathForTesting((work_ / "amb.bmp").string());
    EXPECT_EQ(bitmap.Width(), 512);
    EXPECT_EQ(bitmap.Height(), 256);
}

// ------------------------------------------------------ malformed packets --

TEST_F(TsatoolTest, MalformedPacketsAreReportedAndTheRestHandled) {
    const Bytes raw = Header(PacketForm::Raw, 0, 1, 1);
    const Bytes comp = Header(PacketForm::Compressed, 0, 1, 1);
    Bytes flag48 = RawPacket(0, 1, 1, {0});
    flag48[22] = 0x48;
    Bytes magic = RawPacket(0, 1, 1, {0});
    magic[0] = 't';
    struct Case {
        std::string name;
        Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty file", {}, "not a Tsa packet (no TileSheetArchive header)"},
        {"wrong magic", magic, "not a Tsa packet (no TileSheetArchive header)"},
        {"cut in the header", Bytes(raw.begin(), raw.begin() + 23), "not a Tsa packet (no TileSheetArchive header)"},
        {"unknown form flag", flag48, "unknown form flag 0x48"},
        {"compressed header cut", Bytes(comp.begin(), comp.begin() + 30), "compressed header is cut short"},
        {"odd raw body", Join(raw, {1, 2, 3}), "raw body has an odd number of bytes"},
        {"run past the end", Join(comp, {0x02, 0x00}), "token at offset 32 runs past the end"},
        {"literal past the end", Join(comp, {0xFE, 0x01, 0x00, 0x02}), "token at offset 32 runs past the end"},
        {"count 0x00", Join(comp, {0x00, 0x01, 0x00}), "byte 0x00 at offset 32 is not a count byte"},
        {"count 0x7F", Join(comp, {0x7F, 0x01, 0x00}), "byte 0x7F at offset 32 is not a count byte"},
        {"count 0x80", Join(comp, {0x80, 0x01, 0x00}), "byte 0x80 at offset 32 is not a count byte"},
        {"count 0x81 after a token", Join(comp, {0x01, 0x01, 0x00, 0x81}), "byte 0x81 at offset 35 is not a count byte"},
        {"no size fits", RawPacket(0, 2, 3, Words(7, 1)),
         "decodes to 7 pixels, which no size with width byte 2 and height byte 3 gives"},
        {"pixels missing", raw, "decodes to 0 pixels, which no size with width byte 1 and height byte 1 gives"},
        {"pixels left over", CompressedPacket(0, 1, 1, Words(2, 9)),
         "decodes to 2 pixels, which no size with width byte 1 and height byte 1 gives"},
    };
    WriteBytes(work_ / "good.tsa", kGood);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(work_ / "bad.tsa", c.bytes);
        fs::remove(work_ / "good.bmp");

        RunResult run = Tsatool({"info", "bad.tsa", "good.tsa"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, kGoodLine);
        EXPECT_EQ(run.err, "tsatool: bad.tsa: " + c.message + "\n");

        run = Tsatool({"unpack", "bad.tsa", "good.tsa"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tsatool: bad.tsa: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(work_ / "bad.bmp"));
        EXPECT_TRUE(fs::exists(work_ / "good.bmp"));
    }
}

TEST_F(TsatoolTest, FilesThatCannotBeReadOrWritten) {
    WriteBytes(work_ / "good.tsa", kGood);
    WriteBytes(work_ / "other.tsa", kGood);
    WriteBytes(work_ / "pkt.bmp", kGood);  // a packet with a BMP's name
    fs::create_directory(work_ / "folder.tsa");
    fs::create_directory(work_ / "other.bmp");  // in the way of other.tsa's BMP

    RunResult run = Tsatool({"info", "missing.tsa", "folder.tsa", "good.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, kGoodLine);
    EXPECT_EQ(run.err, "tsatool: Cannot open file missing.tsa\ntsatool: Cannot open file folder.tsa\n");

    run = Tsatool({"unpack", "--force", "missing.tsa", "other.tsa", "pkt.bmp", "good.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tsatool: Cannot open file missing.tsa\n"
              "tsatool: Cannot create file other.bmp\n"
              "tsatool: pkt.bmp: the BMP would take the packet's own name; rename the packet first\n");
    EXPECT_TRUE(fs::is_directory(work_ / "other.bmp"));
    EXPECT_EQ(ReadFile(work_ / "pkt.bmp"), std::string(kGood.begin(), kGood.end()));
    EXPECT_TRUE(fs::exists(work_ / "good.bmp"));
    for (const auto& entry : fs::directory_iterator(work_))  // no temporary file left
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(TsatoolTest, UnpackNamesTheBmpAfterThePacket) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.tsa", "a.bmp"},
        {"PIC.TSA", "PIC.bmp"},
        {"title.big.tsa", "title.big.bmp"},
        {"noext", "noext.bmp"},
        {"old.art/sprite", "old.art/sprite.bmp"},
        {"-dash.tsa", "-dash.bmp"},  // after "--"
    };
    fs::create_directory(work_ / "old.art");
    std::vector<std::string> args{"unpack", "--"};
    for (const auto& [packet, bmp] : cases) {
        WriteBytes(work_ / packet, kGood);
        args.push_back(packet);
    }
    const RunResult run = Tsatool(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    for (const auto& [packet, bmp] : cases) {
        BmpReader bitmap;
        EXPECT_NO_THROW(bitmap.LoadFromPathForTesting((work_ / bmp).string())) << bmp;
    }
}

TEST_F(TsatoolTest, UnpackReplacesAFileOnlyWhenForced) {
    // The BMP beside a packet is often the picture it was made from.
    WriteBytes(work_ / "a.tsa", kGood);
    WriteBytes(work_ / "b.tsa", kGood);
    WriteBytes(work_ / "a.bmp", {'o', 'l', 'd'});
    fs::create_symlink("nowhere.bmp", work_ / "b.bmp");  // a dangling link is in the way too

    RunResult run = Tsatool({"unpack", "a.tsa", "b.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "tsatool: a.tsa: a.bmp already exists (use --output-dir DIR, or --force to replace it)\n"
              "tsatool: b.tsa: b.bmp already exists (use --output-dir DIR, or --force to replace it)\n");
    EXPECT_EQ(ReadFile(work_ / "a.bmp"), "old");
    EXPECT_FALSE(fs::exists(work_ / "nowhere.bmp"));

    run = Tsatool({"unpack", "a.tsa", "--force"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    BmpReader bitmap;
    EXPECT_NO_THROW(bitmap.LoadFromPathForTesting((work_ / "a.bmp").string()));
}

// --output-dir is the way to unpack beside an original that is kept: the
// images go into the folder under the packets' file names, and are kept or
// replaced there as beside the packets. The folder must exist, as for
// pixbake's --output-dir.
TEST_F(TsatoolTest, UnpackIntoAnOutputFolder) {
    fs::create_directories(work_ / "art");
    fs::create_directories(work_ / "out");
    WriteBytes(work_ / "a.tsa", kGood);
    WriteBytes(work_ / "art" / "b.tsa", kGood);
    WriteBytes(work_ / "a.bmp", {'o', 'l', 'd'});  // the original

    RunResult run = Tsatool({"unpack", "--output-dir", "out", "a.tsa", "art/b.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "a.bmp"), "old");
    EXPECT_EQ(testrun::Listing(work_ / "out"), (std::set<std::string>{"a.bmp", "b.bmp"}));
    for (const char* bmp : {"out/a.bmp", "out/b.bmp"}) {
        BmpReader bitmap;
        EXPECT_NO_THROW(bitmap.LoadFromPathForTesting((work_ / bmp).string())) << bmp;
    }

    // In the folder too, a file in the way is kept unless forced.
    WriteBytes(work_ / "out" / "a.bmp", {'o', 'l', 'd'});
    run = Tsatool({"unpack", "--output-dir=out/", "a.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tsatool: a.tsa: out/a.bmp already exists (use --output-dir DIR, or --force to replace it)\n");
    EXPECT_EQ(ReadFile(work_ / "out" / "a.bmp"), "old");
    run = Tsatool({"unpack", "--force", "--png", "--output-dir", "out", "a.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::exists(work_ / "out" / "a.png"));
    EXPECT_EQ(ReadFile(work_ / "out" / "a.bmp"), "old");

    // A folder that is not there fails each file, as pixbake's does.
    run = Tsatool({"unpack", "--output-dir", "missing", "a.tsa", "art/b.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tsatool: Cannot create file missing/a.bmp\ntsatool: Cannot create file missing/b.bmp\n");
    EXPECT_FALSE(fs::exists(work_ / "missing"));
}

// Forced, unpack still never writes over the packet it reads, whatever name
// leads to it: a link to it in the image's place, a second (hard) link, the
// packet's own folder by another way.
TEST_F(TsatoolTest, ForcedUnpackNeverReplacesThePacket) {
    WriteBytes(work_ / "h.tsa", kGood);
    fs::create_directory(work_ / "out");
    fs::create_directory_symlink(".", work_ / "here");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> args;
        std::string image;
        const char* kind;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { fs::create_symlink("h.tsa", work_ / "h.bmp"); }, {}, "h.bmp", "BMP"},
        {"a hard link", [&] { fs::create_hard_link(work_ / "h.tsa", work_ / "h.bmp"); }, {}, "h.bmp", "BMP"},
        {"a link in the output folder", [&] { fs::create_symlink("../h.tsa", work_ / "out" / "h.bmp"); },
         {"--output-dir", "out"}, "out/h.bmp", "BMP"},
        {"a hard link in the output folder", [&] { fs::create_hard_link(work_ / "h.tsa", work_ / "out" / "h.bmp"); },
         {"--output-dir", "out"}, "out/h.bmp", "BMP"},
        {"the packet's folder by another way", [&] { fs::create_hard_link(work_ / "h.tsa", work_ / "h.png"); },
         {"--png", "--output-dir", "here"}, "here/h.png", "PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        std::vector<std::string> args{"unpack", "--force"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("h.tsa");
        const RunResult run = Tsatool(args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "tsatool: h.tsa: " + c.image + " is the packet itself under another name; the " + c.kind +
                               " would replace it\n");
        EXPECT_EQ(ReadFile(work_ / "h.tsa"), std::string(kGood.begin(), kGood.end()));
        fs::remove(work_ / c.image);
    }
}

// --png names, keeps and refuses as the BMP does, by the PNG's own name; a
// BMP of the same name plays no part.
TEST_F(TsatoolTest, UnpackPngNamesKeepsAndRefusesLikeTheBmp) {
    for (const char* packet : {"a.tsa", "b.tsa", "PIC.TSA", "noext", "pkt.png"}) WriteBytes(work_ / packet, kGood);
    WriteBytes(work_ / "a.png", {'o', 'l', 'd'});
    WriteBytes(work_ / "b.bmp", {'o', 'l', 'd'});
    WriteBytes(work_ / "empty.tsa", Header(PacketForm::Raw, 0, 0, 0));

    RunResult run = Tsatool({"unpack", "--png", "a.tsa", "b.tsa", "PIC.TSA", "noext", "pkt.png", "empty.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tsatool: a.tsa: a.png already exists (use --output-dir DIR, or --force to replace it)\n"
              "tsatool: pkt.png: the PNG would take the packet's own name; rename the packet first\n");
    EXPECT_EQ(ReadFile(work_ / "a.png"), "old");
    EXPECT_EQ(ReadFile(work_ / "b.bmp"), "old");
    EXPECT_EQ(fs::file_size(work_ / "empty.png"), 0u);  // pixbake's empty image, as with the BMP
    for (const char* png : {"b.png", "PIC.png", "noext.png"}) {
        PngReader image;
        ASSERT_NO_THROW(image.LoadFromPathForTesting((work_ / png).string())) << png;
        uint32_t pixels[2];
        image.ReadRow(0, 0, 1, pixels);
        image.ReadRow(1, 0, 1, pixels + 1);
        EXPECT_EQ(pixels[0], ToColour(0x1234) | 0xFF000000u) << png;
        EXPECT_EQ(pixels[1], kKeyColour) << png << ": transparent, alpha 0";
    }
    for (const char* bmp : {"a.bmp", "PIC.bmp", "noext.bmp", "empty.bmp"}) EXPECT_FALSE(fs::exists(work_ / bmp)) << bmp;

    run = Tsatool({"unpack", "--force", "--png", "a.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    PngReader image;
    EXPECT_NO_THROW(image.LoadFromPathForTesting((work_ / "a.png").string()));
}

// unpack asks whether the BMP's place is free long before the BMP is in
// place; a file that appears in between is kept all the same. The writer
// itself shows it: whatever takes the name after the stream was opened, a
// file or a link to nothing, is left as it is, and the new file goes.
TEST_F(TsatoolTest, KeptNameIsNotReplacedByWhatAppearsMeanwhile) {
    const fs::path path = work_ / "a.bmp";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to nothing" : "a file");
        AtomicFileWriter stream(path.string(), AtomicFileWriter::Existing::Keep);
        stream.Write("new", 3);
        if (link)
            fs::create_symlink("nowhere.bmp", path);
        else
            WriteBytes(path, {'o', 'l', 'd'});
        EXPECT_FALSE(stream.Commit());
        EXPECT_EQ(testrun::Listing(work_), std::set<std::string>{"a.bmp"});
        if (!link) {
            EXPECT_EQ(ReadFile(path), "old");
        }
        fs::remove(path);
    }
    AtomicFileWriter stream(path.string(), AtomicFileWriter::Existing::Keep);
    stream.Write("new", 3);
    EXPECT_TRUE(stream.Commit());
    EXPECT_EQ(ReadFile(path), "new");
}

// Even forced, unpack follows a link in the BMP's place only where the
// kernel's link protection would: not another user's link in a sticky folder
// that anyone may write to.
TEST_F(TsatoolTest, ForcedUnpackRefusesAnotherUsersLinkInASharedFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    const fs::path notes = root_ / "notes.txt";
    WriteBytes(notes, {'n', 'o', 't', 'e', 's'});
    const fs::path shared = work_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    WriteBytes(shared / "b.tsa", kGood);
    fs::create_symlink(notes, shared / "b.bmp");
    ASSERT_EQ(lchown((shared / "b.bmp").c_str(), 4101, 4101), 0);
    const std::set<std::string> before = testrun::Listing(shared);

    const RunResult run = Tsatool({"unpack", "--force", "shared/b.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tsatool: Cannot create file shared/b.bmp\n");
    EXPECT_EQ(ReadFile(notes), "notes");
    EXPECT_TRUE(fs::is_symlink(shared / "b.bmp"));
    EXPECT_EQ(testrun::Listing(shared), before);  // no temporary file
}

// ---------------------------------------------------------------- carray --

// The bytes of the array `name` in a header that carray wrote.
Bytes ArrayBytes(const std::string& header, const std::string& name) {
    const std::string opening = "static const unsigned char " + name + "[] = {";
    size_t at = header.find(opening);
    if (at == std::string::npos) return {};
    Bytes bytes;
    const size_t end = header.find("};", at);
    while ((at = header.find("0x", at)) < end) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(header.substr(at + 2, 2), nullptr, 16)));
        at += 4;
    }
    return bytes;
}

TEST_F(TsatoolTest, CArrayWritesAHeaderOfThePackets) {
    WriteBytes(work_ / "good.tsa", kGood);
    RunResult run = Tsatool({"carray", "good.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "/* Tsa packets to read with tsa.h, made by tsatool carray. */\n"
              "#ifndef GOOD_TSA_H\n"
              "#define GOOD_TSA_H\n"
              "\n"
              "/* good.tsa: packet 3, 1x2, raw, 28 bytes */\n"
              "#define GOOD_NUMBER 3\n"
              "#define GOOD_WIDTH 1\n"
              "#define GOOD_HEIGHT 2\n"
              "static const unsigned char good[] = {\n"
              "    0x54, 0x69, 0x6c, 0x65, 0x53, 0x68, 0x65, 0x65, 0x74, 0x41, 0x72, 0x63,\n"
              "    0x68, 0x69, 0x76, 0x65, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x08, 0x00,\n"
              "    0x34, 0x12, 0x00, 0xe0,\n"
              "};\n"
              "\n"
              "#endif\n");

    // Several packets, in the order given; the name from the file or --name;
    // negative numbers in parentheses, the smallest as an expression.
    const Bytes wide = CompressedPacket(INT32_MIN, 300, 2, Words(600, 0x0841));
    const Bytes negative = RawPacket(-5, 2, 1, {1, 2});
    WriteBytes(work_ / "wide.tsa", wide);
    WriteBytes(work_ / "neg.tsa", negative);
    run = Tsatool({"carray", "wide.tsa", "neg.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("/* Tsa packets to read with tsa.h, made by tsatool carray. */\n"
                                    "#ifndef WIDE_TSA_H\n"))
        << run.out;
    EXPECT_NE(run.out.find("/* wide.tsa: packet -2147483648, 300x2, compressed, 47 bytes */\n"
                           "#define WIDE_NUMBER (-2147483647 - 1)\n"
                           "#define WIDE_WIDTH 300\n"
                           "#define WIDE_HEIGHT 2\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("#define NEG_NUMBER (-5)\n"), std::string::npos) << run.out;
    EXPECT_LT(run.out.find("wide[]"), run.out.find("neg[]"));
    EXPECT_EQ(ArrayBytes(run.out, "wide"), wide);
    EXPECT_EQ(ArrayBytes(run.out, "neg"), negative);

    run = Tsatool({"carray", "--name", "Player_1", "neg.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("#define PLAYER_1_WIDTH 2\n"), std::string::npos) << run.out;
    EXPECT_EQ(ArrayBytes(run.out, "Player_1"), negative);
}

TEST_F(TsatoolTest, CArrayNamesArraysAfterTheirFiles) {
    const std::pair<std::string, std::string> cases[] = {
        {"coin.tsa", "coin"},
        {"Hero Sprite.TSA", "Hero_Sprite"},
        {"title.big.tsa", "title_big"},
        {"noext", "noext"},
        {"old.art/sprite", "sprite"},
        {"8x8-font.tsa", "tsa_8x8_font"},  // no leading digit
        {"_x.tsa", "tsa__x"},              // a leading '_' is the compiler's
        {"int.tsa", "tsa_int"},            // a keyword
        {"class.tsa", "tsa_class"},        // in C++ too
        {"m\xC3\xBCnze.tsa", "m__nze"},
        {".tsa", "tsa_"},
    };
    fs::create_directory(work_ / "old.art");
    std::vector<std::string> args{"carray"};
    for (const auto& [file, name] : cases) {
        WriteBytes(work_ / file, kGood);
        args.push_back(file);
    }
    const RunResult run = Tsatool(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    for (const auto& [file, name] : cases) EXPECT_EQ(ArrayBytes(run.out, name), kGood) << name;
    EXPECT_NE(run.out.find("/* m??nze.tsa: packet 3"), std::string::npos);  // printable ASCII in comments

    // A name that is no C identifier, or a keyword, is a usage error.
    for (const std::string name : {"9lives", "_x", "a-b", "", "int", "new", "caf\xC3\xA9"}) {
        SCOPED_TRACE(name);
        const RunResult bad = Tsatool({"carray", "--name", name, "coin.tsa"});
        EXPECT_EQ(bad.code, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err, "tsatool: invalid name '" + name +
                               "': letters, digits and '_', starting with a letter, and no C or C++ keyword\n" +
                               kUsage + kHint);
    }
    // Nor one that tsa.h or the C library has, for the array or a #define.
    const std::pair<std::string, std::string> taken[] = {
        {"tsa_parse", "tsa_parse"}, {"tsa_e", "TSA_E_WIDTH"}, {"uint8_t", "uint8_t"}, {"main", "main"}};
    for (const auto& [name, clash] : taken) {
        const RunResult bad = Tsatool({"carray", "--name", name, "coin.tsa"});
        EXPECT_EQ(bad.code, 2);
        EXPECT_EQ(bad.err, "tsatool: invalid name '" + name + "': " + clash + " is a name of tsa.h or the C library\n" +
                               kUsage + kHint);
    }
}

// The header is one piece: when any file fails, nothing goes to standard
// output, and each failure has its line.
TEST_F(TsatoolTest, CArrayWritesNothingWhenAFileFails) {
    WriteBytes(work_ / "good.tsa", kGood);
    Bytes bad = kGood;
    bad[22] = 0x48;
    WriteBytes(work_ / "bad.tsa", bad);
    fs::create_directory(work_ / "other");
    WriteBytes(work_ / "other" / "good.tsa", kGood);
    WriteBytes(work_ / "Good.tsa", kGood);
    WriteBytes(work_ / "amb.tsa", RawPacket(1, 512, 256, Words(131072, 0x0841)));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"carray", "good.tsa", "bad.tsa", "missing.tsa"},
         "tsatool: bad.tsa: unknown form flag 0x48\ntsatool: Cannot open file missing.tsa\n"},
        {{"carray", "good.tsa", "other/good.tsa"},
         "tsatool: other/good.tsa: the array name good is taken by good.tsa; give one of them another file name\n"},
        // The #defines would clash.
        {{"carray", "good.tsa", "Good.tsa"},
         "tsatool: Good.tsa: the array name Good is taken by good.tsa; give one of them another file name\n"},
        {{"carray", "amb.tsa"},
         "tsatool: amb.tsa: the size is ambiguous: 256x512 or 512x256; choose one with --width\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult run = Tsatool(c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    const RunResult run = Tsatool({"carray", "--width", "512", "amb.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("#define AMB_WIDTH 512\n#define AMB_HEIGHT 256\n"), std::string::npos);
}

// "FILE:W" gives one packet its own width, over --width: a batch of packets
// of ambiguous sizes fits one call. Only a ':' and digits at the end are a
// width, and not when a file has the whole argument for its name.
TEST_F(TsatoolTest, CArrayTakesAWidthPerFile) {
    WriteBytes(work_ / "good.tsa", kGood);
    WriteBytes(work_ / "amb.tsa", RawPacket(1, 512, 256, Words(131072, 0x0841)));
    WriteBytes(work_ / "tall.tsa", CompressedPacket(2, 257, 1, Words(257, 0x0841)));
    WriteBytes(work_ / "odd.tsa:2", kGood);
    fs::create_directory(work_ / "v:2");
    WriteBytes(work_ / "v:2" / "drive.tsa", kGood);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> sizes;  // "#define NAME_WIDTH ...\n#define NAME_HEIGHT ...", in order
        std::string err;                 // empty: the header is printed
    };
    const Case cases[] = {
        {{"carray", "amb.tsa:512", "tall.tsa:1", "good.tsa"},
         {"AMB_WIDTH 512\n#define AMB_HEIGHT 256", "TALL_WIDTH 1\n#define TALL_HEIGHT 257",
          "GOOD_WIDTH 1\n#define GOOD_HEIGHT 2"},
         ""},
        {{"carray", "--width", "512", "amb.tsa:256", "tall.tsa:257"},
         {"AMB_WIDTH 256\n#define AMB_HEIGHT 512", "TALL_WIDTH 257\n#define TALL_HEIGHT 1"},
         ""},
        {{"carray", "--width=256", "amb.tsa", "tall.tsa:0257"},
         {"AMB_WIDTH 256\n#define AMB_HEIGHT 512", "TALL_WIDTH 257\n#define TALL_HEIGHT 1"},
         ""},
        // A file's own name, a ':' in a folder's name, and no width after it.
        {{"carray", "odd.tsa:2", "v:2/drive.tsa"}, {"ODD_WIDTH 1\n#define ODD_HEIGHT 2", "DRIVE_WIDTH 1"}, ""},
        {{"carray", "amb.tsa", "tall.tsa:257"}, {},
         "tsatool: amb.tsa: the size is ambiguous: 256x512 or 512x256; choose one with --width\n"},
        {{"carray", "--width", "512", "good.tsa:3"}, {},
         "tsatool: good.tsa: width 3 does not fit: 2 pixels with width byte 1 and height byte 2 make 1x2\n"},
        {{"carray", "good.tsa:", "good.tsa:2x", "good.tsa:-1"}, {},
         "tsatool: Cannot open file good.tsa:\ntsatool: Cannot open file good.tsa:2x\n"
         "tsatool: Cannot open file good.tsa:-1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult run = Tsatool(c.args);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.code, c.err.empty() ? 0 : 1);
        size_t at = 0;
        for (const std::string& size : c.sizes) {
            at = run.out.find("#define " + size + "\n", at);
            EXPECT_NE(at, std::string::npos) << size << "\n" << run.out;
        }
        EXPECT_EQ(run.out.empty(), !c.err.empty());
    }
}

// --output writes what would go to standard output into a file, guarded by
// a macro named after that file; nothing is written unless every packet was
// read, and a packet is never written over.
TEST_F(TsatoolTest, CArrayWritesTheHeaderIntoAFile) {
    WriteBytes(work_ / "good.tsa", kGood);
    const RunResult printed = Tsatool({"carray", "good.tsa"});
    ASSERT_EQ(printed.code, 0);
    fs::create_directory(work_ / "gfx");
    const std::pair<std::string, std::string> guards[] = {
        {"sprites.h", "SPRITES_H"},
        {"gfx/Sprites-2.h", "SPRITES_2_H"},
        {"8x8 font.h", "TSA_8X8_FONT_H"},  // a leading digit
        {"tsa.h", "TSA_TSA_H"},            // tsa.h's own guard
        {"int8_max", "TSA_INT8_MAX"},      // <stdint.h>'s
        {"packets", "PACKETS"},
    };
    for (const auto& [file, guard] : guards) {
        SCOPED_TRACE(file);
        const RunResult run = Tsatool({"carray", "--output", file, "good.tsa"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");
        std::string expected = printed.out;
        for (size_t at; (at = expected.find("GOOD_TSA_H")) != std::string::npos;) expected.replace(at, 10, guard);
        EXPECT_EQ(ReadFile(work_ / file), expected);
    }

    Bytes bad = kGood;
    bad[22] = 0x48;
    WriteBytes(work_ / "bad.tsa", bad);
    WriteBytes(work_ / "HERO_WIDTH.tsa", kGood);
    testrun::WriteFile(work_ / "old.h", "old");
    testrun::WriteFile(work_ / "old.c", "old");
    fs::create_directory(work_ / "taken.c");
    const std::pair<std::vector<std::string>, std::string> failures[] = {
        {{"--output", "old.h", "good.tsa", "bad.tsa"}, "tsatool: bad.tsa: unknown form flag 0x48\n"},
        {{"--extern", "--output", "old.h", "good.tsa", "bad.tsa"}, "tsatool: bad.tsa: unknown form flag 0x48\n"},
        {{"--output", "hero_width", "HERO_WIDTH.tsa"},
         "tsatool: HERO_WIDTH.tsa: the array name HERO_WIDTH is the header's guard, named after hero_width; give one "
         "of them another file name\n"},
        {{"--output", "hero_width", "good.tsa", "hero.tsa"},
         "tsatool: hero.tsa: its #define HERO_WIDTH is the header's guard, named after hero_width; give one of them "
         "another file name\n"},
        {{"--output", "good.tsa", "good.tsa"},
         "tsatool: good.tsa: that is the packet good.tsa, which carray would replace\n"},
        {{"--output", "missing/x.h", "good.tsa"}, "tsatool: Cannot create file missing/x.h\n"},
        // The data file cannot be made: the header is not written either.
        {{"--extern", "--output", "taken.h", "good.tsa"}, "tsatool: Cannot create file taken.c\n"},
    };
    WriteBytes(work_ / "hero.tsa", kGood);
    const std::set<std::string> before = testrun::Listing(work_);
    for (const auto& [args, err] : failures) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> command{"carray"};
        command.insert(command.end(), args.begin(), args.end());
        const RunResult run = Tsatool(command);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(testrun::Listing(work_), before);
        EXPECT_EQ(ReadFile(work_ / "old.h"), "old");
        EXPECT_EQ(ReadFile(work_ / "old.c"), "old");
        EXPECT_EQ(ReadFile(work_ / "good.tsa"), std::string(kGood.begin(), kGood.end()));
    }
}

// With --extern the header declares the arrays and the .c file beside it
// defines them: two files that include the header and the data file link
// into one program with one copy of each packet, whose bytes are the
// packets', and sizeof and the #defines still serve tsa.h.
TEST_F(TsatoolTest, CArrayExternLinksOneCopyOfEachPacket) {
    const Bytes wide = CompressedPacket(INT32_MIN, 300, 2, Words(600, 0x0841));
    const Bytes amb = RawPacket(-5, 512, 256, Words(131072, 0x0841));
    WriteBytes(work_ / "good.tsa", kGood);
    WriteBytes(work_ / "wide.tsa", wide);
    WriteBytes(work_ / "amb.tsa", amb);
    fs::create_directory(work_ / "gfx");
    RunResult run = Tsatool({"carray", "--extern", "--output", "gfx/sprites.h", "good.tsa", "wide.tsa", "amb.tsa:512"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string header = ReadFile(work_ / "gfx" / "sprites.h");
    const std::string data = ReadFile(work_ / "gfx" / "sprites.c");
    EXPECT_TRUE(header.starts_with("/* Tsa packets to read with tsa.h, made by tsatool carray; their bytes are in "
                                   "sprites.c. */\n#ifndef SPRITES_H\n#define SPRITES_H\n"))
        << header;
    EXPECT_NE(header.find("/* amb.tsa: packet -5, 512x256, raw, 262168 bytes */\n#define AMB_NUMBER (-5)\n"
                          "#define AMB_WIDTH 512\n#define AMB_HEIGHT 256\nextern const unsigned char amb[262168];\n"),
              std::string::npos)
        << header;
    EXPECT_EQ(header.find("0x54,"), std::string::npos);  // no bytes in the header
    EXPECT_TRUE(data.starts_with("/* The bytes of the Tsa packets that sprites.h declares, made by tsatool carray. */\n"
                                 "#include \"sprites.h\"\n"))
        << data;

    testrun::WriteFile(work_ / "other.c",
                       "#include \"sprites.h\"\n"
                       "const unsigned char* other_wide(void);\n"
                       "const unsigned char* other_wide(void) { return wide; }\n");
    testrun::WriteFile(work_ / "main.c",
                       "#include <stdio.h>\n#define TSA_IMPLEMENTATION\n#include \"tsa.h\"\n#include \"sprites.h\"\n"
                       "const unsigned char* other_wide(void);\n"
                       "int main(void) {\n"
                       "    tsa_info info;\n"
                       "    uint32_t width = 0, height = 0;\n"
                       "    if (other_wide() != wide) return 10;\n"
                       "    if (tsa_parse(wide, sizeof wide, &info) != 0 || info.number != WIDE_NUMBER) return 11;\n"
                       "    if (tsa_size(&info, &width, &height) != 0 || width != WIDE_WIDTH) return 12;\n"
                       "    if (tsa_parse(amb, sizeof amb, &info) != 0 || info.number != AMB_NUMBER) return 13;\n"
                       "    if (AMB_WIDTH * AMB_HEIGHT != 131072 || GOOD_HEIGHT != 2) return 14;\n"
                       "    fwrite(good, 1, sizeof good, stdout);\n"
                       "    fwrite(wide, 1, sizeof wide, stdout);\n"
                       "    fwrite(amb, 1, sizeof amb, stdout);\n"
                       "    return 0;\n"
                       "}\n");
    testrun::Launch launch;
    launch.argv = {"cc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-I" PIXBAKE_INCLUDE, "-Igfx",
                   "main.c", "other.c", "gfx/sprites.c", "-o", "program"};
    launch.folder = work_;
    const RunResult compiled = testrun::RunProgram(launch);
    if (compiled.exited && compiled.code == 127) GTEST_SKIP() << "no C compiler (cc) here";
    ASSERT_EQ(compiled.code, 0) << compiled.err;

    launch.argv = {(work_ / "program").string()};
    launch.redirect = testrun::Redirect::File;
    launch.outFile = root_ / "program.out";
    run = testrun::RunProgram(launch);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.out == std::string(kGood.begin(), kGood.end()) + std::string(wide.begin(), wide.end()) +
                               std::string(amb.begin(), amb.end()))
        << "the program's packets differ from the files";
}

// Every header that carray prints compiles, beside tsa.h: names that would
// clash are renamed ("tsa_" in front, for a name that tsa.h or the C library
// has, for the array or a #define) or refused (one packet's name against
// another's, or the guard), and nothing is printed then.
TEST_F(TsatoolTest, CArrayHeadersAlwaysCompile) {
    const std::string compiler = "cc";
    // tsa.h's own names, as a file's name: whatever it defines now or later.
    const std::string tsaH = ReadFile(fs::path(PIXBAKE_INCLUDE) / "tsa.h");
    std::set<std::string> tsaNames;
    const std::regex identifier("\\b(tsa|TSA)_[A-Za-z0-9_]*");
    for (auto it = std::sregex_iterator(tsaH.begin(), tsaH.end(), identifier); it != std::sregex_iterator(); ++it)
        tsaNames.insert(it->str());
    ASSERT_TRUE(tsaNames.contains("tsa_parse") && tsaNames.contains("TSA_E_WIDTH"));
    std::vector<std::string> everyTsaName, everyTsaSuffix;  // the latter for #defines, "E" for TSA_E_WIDTH
    for (const std::string& name : tsaNames) {
        everyTsaName.push_back(name + ".tsa");
        if (name != "tsa_" && name != "TSA_E_") everyTsaSuffix.push_back(name.substr(4) + ".tsa");
    }
    struct Case {
        std::vector<std::string> files;
        std::string err;  // empty: the header compiles
    };
    const Case cases[] = {
        {everyTsaName, ""},
        {everyTsaSuffix, ""},
        {{"size_t.tsa", "uint8_t.tsa", "int_fast16_t.tsa", "INT8_MAX.tsa", "UINTMAX_C.tsa", "NULL.tsa", "offsetof.tsa",
          "memcpy.tsa", "strlen.tsa", "main.tsa", "int.tsa", "class.tsa", "8x8.tsa", "_x.tsa", "x.y.tsa"},
         ""},
        {{"x.tsa", "X_NUMBER.tsa"},
         "tsatool: X_NUMBER.tsa: the array name X_NUMBER is a #define of x.tsa; give one of them another file name\n"},
        {{"X_HEIGHT.tsa", "x.tsa"},
         "tsatool: x.tsa: its #define X_HEIGHT is the array name of X_HEIGHT.tsa; give one of them another file name\n"},
        {{"x.tsa", "X_TSA_H.tsa"},
         "tsatool: X_TSA_H.tsa: the array name X_TSA_H is the header's guard, named after x.tsa; give one of them "
         "another file name\n"},
        {{"8x8.tsa", "8X8.tsa"},
         "tsatool: 8X8.tsa: the array name tsa_8X8 is taken by 8x8.tsa; give one of them another file name\n"},
        {{"TSA_E.tsa", "tsa_tsa_e.tsa"},  // renamed onto a name that is taken
         "tsatool: tsa_tsa_e.tsa: the array name tsa_tsa_e is taken by TSA_E.tsa; give one of them another file name\n"},
    };
    const fs::path source = root_ / "use.c";
    const fs::path header = root_ / "packets.h";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.files));
        for (const std::string& file : c.files) WriteBytes(work_ / file, kGood);
        std::vector<std::string> args{"carray"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const RunResult run = Tsatool(args, header);
        EXPECT_EQ(run.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, "");
            continue;
        }
        EXPECT_EQ(run.code, 0);
        // A file that uses every array and #define, with tsa.h compiled in;
        // the header twice, as its guard allows.
        std::string use = "#define TSA_IMPLEMENTATION\n#include \"tsa.h\"\n#include \"packets.h\"\n"
                          "#include \"packets.h\"\nlong use(void);\nlong use(void) {\n    long sum = 0;\n";
        const std::regex array("static const unsigned char (\\w+)\\[\\]"), define("#define (\\w+_(NUMBER|WIDTH|HEIGHT)) ");
        size_t arrays = 0;
        for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), array); it != std::sregex_iterator(); ++it) {
            use += "    sum += " + (*it)[1].str() + "[0];\n";
            ++arrays;
        }
        for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), define); it != std::sregex_iterator(); ++it)
            use += "    sum += " + (*it)[1].str() + ";\n";
        EXPECT_EQ(arrays, c.files.size());
        testrun::WriteFile(source, use + "    return sum;\n}\n");
        testrun::Launch launch;
        launch.argv = {compiler, "-std=c99", "-Wall", "-Werror", "-I" PIXBAKE_INCLUDE, "-I" + root_.string(), "-c",
                       source.string(), "-o", (root_ / "use.o").string()};
        launch.folder = root_;
        const RunResult compiled = testrun::RunProgram(launch);
        if (compiled.exited && compiled.code == 127) GTEST_SKIP() << "no C compiler (" << compiler << ") here";
        EXPECT_EQ(compiled.code, 0) << compiled.err << run.out;
    }
}

// ----------------------------------------------------------------- sheet --

// A PNG as the project's reader reads it: colours 0xAABBGGRR, row-major.
struct Picture {
    uint64_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(uint64_t x, uint64_t y) const { return pixels[y * width + x]; }
};

Picture ReadPicture(const fs::path& path) {
    PngReader reader;
    reader.LoadFromPathForTesting(path.string());
    Picture picture;
    picture.width = static_cast<uint64_t>(reader.Width());
    picture.height = static_cast<uint64_t>(reader.Height());
    picture.pixels.resize(picture.width * picture.height);
    for (uint64_t y = 0; y < picture.height; ++y)
        reader.ReadRow(static_cast<int>(y), 0, picture.width, picture.pixels.data() + y * picture.width);
    return picture;
}

constexpr uint64_t kLabelHeight = kGlyphHeight * kFontPixel;
constexpr uint64_t kGlyphAdvance = kGlyphWidth * kFontPixel + kGlyphSpacing;

// Where a packet's pixels and its label stand on the sheet.
struct SheetCell {
    uint64_t left = 0, top = 0, width = 0, height = 0;  // the packet's pixels, scaled
    uint64_t labelTop = 0, labelWidth = 0;
};

// The layout that tsatool(1) describes: ceil(sqrt(n)) slots to a row, each
// column as wide as its widest cell (pixels or label), each row as high as
// its highest (pixels, gap, label), the margin round and between the slots.
std::vector<SheetCell> LayOutSheet(const std::vector<PacketSize>& sizes, const std::vector<std::string>& labels,
                                   uint64_t scale, uint64_t& sheetWidth, uint64_t& sheetHeight) {
    size_t columns = 1;
    while (columns * columns < sizes.size()) ++columns;
    std::vector<uint64_t> columnWidths(columns), rowHeights((sizes.size() + columns - 1) / columns);
    std::vector<SheetCell> cells(sizes.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        SheetCell& cell = cells[i];
        cell.width = sizes[i].width * scale;
        cell.height = sizes[i].height * scale;
        cell.labelWidth = labels[i].size() * kGlyphAdvance - kGlyphSpacing;
        columnWidths[i % columns] = std::max({columnWidths[i % columns], cell.width, cell.labelWidth});
        rowHeights[i / columns] = std::max(rowHeights[i / columns], cell.height + kLabelGap + kLabelHeight);
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i].left = kSheetMargin;
        for (size_t c = 0; c < i % columns; ++c) cells[i].left += columnWidths[c] + kSheetMargin;
        cells[i].top = kSheetMargin;
        for (size_t r = 0; r < i / columns; ++r) cells[i].top += rowHeights[r] + kSheetMargin;
        cells[i].labelTop = cells[i].top + cells[i].height + kLabelGap;
    }
    sheetWidth = sheetHeight = kSheetMargin;
    for (uint64_t width : columnWidths) sheetWidth += width + kSheetMargin;
    for (uint64_t height : rowHeights) sheetHeight += height + kSheetMargin;
    return cells;
}

constexpr uint32_t kOpaque = 0xFF000000;

// The `length` characters drawn from (left, top) in the pixel font, read
// back; '?' for one that is no glyph of the font, or not drawn in whole
// font pixels.
std::string ReadLabel(const Picture& sheet, uint64_t left, uint64_t top, size_t length) {
    const auto on = [&](uint64_t x, uint64_t y) { return sheet.At(x, y) == (kLabelColour | kOpaque); };
    std::string text;
    for (size_t k = 0; k < length; ++k) {
        const uint64_t glyphLeft = left + k * kGlyphAdvance;
        Glyph glyph{};
        bool whole = true;
        for (uint64_t y = 0; y < kLabelHeight; ++y) {
            for (uint64_t x = 0; x < kGlyphWidth * kFontPixel; ++x) {
                const bool pixel = on(glyphLeft + x, top + y);
                whole = whole && pixel == on(glyphLeft + x - x % kFontPixel, top + y - y % kFontPixel);
                if (pixel) glyph[y / kFontPixel] |= static_cast<uint8_t>(1 << (kGlyphWidth - 1 - x / kFontPixel));
            }
        }
        char read = '?';
        for (char c : std::string("0123456789-"))
            if (whole && GlyphOf(c) == glyph) read = c;
        text += read;
    }
    return text;
}

TEST_F(TsatoolTest, SheetShowsEveryPacketAsUnpacked) {
    Words speckled(20 * 11), holed(17 * 9);
    for (size_t i = 0; i < speckled.size(); ++i)
        speckled[i] = i % 7 == 3 ? kTransparentWord : static_cast<uint16_t>(i * 2654435761u >> 16);
    for (size_t i = 0; i < holed.size(); ++i)  // a block of transparent pixels, wider than a square
        holed[i] = i % 17 < 11 && i / 17 > 2 ? kTransparentWord : static_cast<uint16_t>(0x07E0 + i);
    struct Packet {
        std::string name;
        int32_t number;
        PacketSize size;
        Bytes bytes;
    };
    // Five packets: three to a row, the second row not full; numbers of every
    // width, and a label wider than its packet.
    const Packet packets[] = {
        {"neg", -17, {3, 2}, RawPacket(-17, 3, 2, {kTransparentWord, 0x1234, kTransparentWord, 0xFFFF, 0, 0xF800})},
        {"speckled", INT32_MAX, {20, 11}, CompressedPacket(INT32_MAX, 20, 11, speckled)},
        {"empty", 0, {0, 0}, Header(PacketForm::Raw, 0, 0, 0)},
        {"min", INT32_MIN, {1, 1}, RawPacket(INT32_MIN, 1, 1, {0x001F})},
        {"holed", 59, {17, 9}, CompressedPacket(59, 17, 9, holed)},
    };
    std::vector<std::string> files;
    std::vector<PacketSize> sizes;
    std::vector<std::string> labels;
    for (const Packet& packet : packets) {
        WriteBytes(work_ / (packet.name + ".tsa"), packet.bytes);
        files.push_back(packet.name + ".tsa");
        sizes.push_back(packet.size);
        labels.push_back(std::to_string(packet.number));
    }
    // The packets as unpack shows them.
    fs::create_directory(work_ / "png");
    std::vector<std::string> unpack = {"unpack", "--png", "--output-dir", "png"};
    unpack.insert(unpack.end(), files.begin(), files.end());
    ASSERT_EQ(Tsatool(unpack).code, 0);

    for (uint64_t scale : {1, 3}) {
        SCOPED_TRACE(scale);
        std::vector<std::string> args = {"sheet", "--output", "sheet.png", "--scale", std::to_string(scale)};
        args.insert(args.end(), files.begin(), files.end());
        const RunResult run = Tsatool(args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const Picture sheet = ReadPicture(work_ / "sheet.png");
        uint64_t width = 0, height = 0;
        const std::vector<SheetCell> cells = LayOutSheet(sizes, labels, scale, width, height);
        ASSERT_EQ(sheet.width, width);
        ASSERT_EQ(sheet.height, height);

        // Each pixel: the background, a packet's pixel (the checkerboard
        // where unpack made it transparent), or in a label's box either of
        // the label's two colours (0 here), which the label's reading checks.
        std::vector<uint32_t> expected(width * height, kSheetBackground | kOpaque);
        for (size_t i = 0; i < cells.size(); ++i) {
            const SheetCell& cell = cells[i];
            for (uint64_t y = 0; y < kLabelHeight; ++y)
                std::fill_n(expected.begin() + static_cast<ptrdiff_t>((cell.labelTop + y) * width + cell.left),
                            cell.labelWidth, 0);
            EXPECT_EQ(ReadLabel(sheet, cell.left, cell.labelTop, labels[i].size()), labels[i]);
            if (cell.width == 0) continue;  // the empty packet unpacks to an empty file
            const Picture unpacked = ReadPicture(work_ / "png" / (packets[i].name + ".png"));
            for (uint64_t y = 0; y < cell.height; ++y) {
                for (uint64_t x = 0; x < cell.width; ++x) {
                    const uint32_t pixel = unpacked.At(x / scale, y / scale);
                    const bool light = (x / kCheckerSquare + y / kCheckerSquare) % 2 == 0;
                    expected[(cell.top + y) * width + cell.left + x] =
                        pixel >> 24 == 0 ? (light ? kCheckerLight : kCheckerDark) | kOpaque : pixel;
                }
            }
        }
        size_t wrong = 0;
        for (size_t p = 0; p < expected.size(); ++p) {
            const uint32_t actual = sheet.pixels[p];
            const bool right = expected[p] != 0 ? actual == expected[p]
                                                : actual == (kLabelColour | kOpaque) ||
                                                      actual == (kSheetBackground | kOpaque);
            if (!right && wrong++ < 5)
                ADD_FAILURE() << "pixel " << p % width << ", " << p / width << " is " << std::hex << actual
                              << ", not " << expected[p];
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(TsatoolTest, SheetIsWrittenWholeOrNotAtAll) {
    WriteBytes(work_ / "good.tsa", kGood);
    WriteBytes(work_ / "bad.tsa", {1, 2, 3});
    WriteBytes(work_ / "amb.tsa", RawPacket(1, 512, 256, Words(131072, 0x0841)));
    WriteBytes(work_ / "tall.tsa", CompressedPacket(0, 1, 1 << 20, Words(1 << 20, 7)));
    testrun::WriteFile(work_ / "old.png", "old");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"sheet", "--output", "old.png", "good.tsa", "bad.tsa", "missing.tsa"},
         "tsatool: bad.tsa: not a Tsa packet (no TileSheetArchive header)\n"
         "tsatool: Cannot open file missing.tsa\n"},
        {{"sheet", "--output", "old.png", "amb.tsa", "good.tsa"},
         "tsatool: amb.tsa: the size is ambiguous: 256x512 or 512x256; choose one with --width\n"},
        {{"sheet", "--output", "old.png", "--width", "512", "amb.tsa", "good.tsa"},
         "tsatool: good.tsa: width 512 does not fit: 2 pixels with width byte 1 and height byte 2 make 1x2\n"},
        {{"sheet", "--output", "./good.tsa", "amb.tsa", "good.tsa"},
         "tsatool: amb.tsa: the size is ambiguous: 256x512 or 512x256; choose one with --width\n"
         "tsatool: good.tsa: --output names this packet; the sheet would replace it\n"},
        // 16 x 2^20 pixels, in margins: 32 x (8 + 2^24 + 4 + 10 + 8).
        {{"sheet", "--scale", "16", "--output", "old.png", "tall.tsa"},
         "tsatool: old.png: PNG image is too large (32 x 16777246 pixels; the limit is 268435456 pixels)\n"},
        {{"sheet", "--output", "no/such/folder.png", "good.tsa"}, "tsatool: Cannot create file no/such/folder.png\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult run = Tsatool(args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(ReadFile(work_ / "old.png"), "old");
        EXPECT_TRUE(ReadFile(work_ / "good.tsa") == std::string(kGood.begin(), kGood.end()));
    }
    // Settled, the packet makes a sheet, which replaces the file.
    const RunResult run = Tsatool({"sheet", "--output=old.png", "--width", "256", "amb.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    const Picture sheet = ReadPicture(work_ / "old.png");
    EXPECT_EQ(sheet.width, 8u + 256u + 8u);
    EXPECT_EQ(sheet.height, 8u + 512u + 4u + 10u + 8u);
}

// ---------------------------------------------------------- command line --

TEST_F(TsatoolTest, HelpAndVersion) {
    for (const auto& args : {std::vector<std::string>{"--help"}, {"info", "--help"}, {"bogus", "--help", "--width", "x"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult run = Tsatool(args);
        EXPECT_EQ(run.code, 0);
        EXPECT_TRUE(run.out.starts_with(kUsage)) << run.out;
        EXPECT_NE(run.out.find("unpack "), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
    const RunResult run = Tsatool({"--version"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "tsatool " TSATOOL_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(TsatoolTest, UsageErrorsReadNothing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no command given"},
        {{"--width", "5"}, "no command given"},
        {{"frobnicate", "a.tsa"}, "unknown command 'frobnicate'"},
        {{"Info", "a.tsa"}, "unknown command 'Info'"},
        {{"info"}, "no FILE given"},
        {{"unpack", "--width", "5"}, "no FILE given"},
        {{"info", "--bogus", "a.tsa"}, "unknown option '--bogus'"},
        {{"unpack", "a.tsa", "-w", "5"}, "unknown option '-w'"},
        {{"unpack", "--force=yes", "a.tsa"}, "unknown option '--force=yes'"},  // a switch takes no value
        {{"info", "--widths=5", "a.tsa"}, "unknown option '--widths=5'"},
        {{"info", "--width5", "a.tsa"}, "unknown option '--width5'"},
        {{"unpack", "a.tsa", "--width"}, "--width needs a value"},
        {{"unpack", "--width", "0", "a.tsa"}, "invalid width '0': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", "-1", "a.tsa"}, "invalid width '-1': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", "+5", "a.tsa"}, "invalid width '+5': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", " 5", "a.tsa"}, "invalid width ' 5': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", "5x", "a.tsa"}, "invalid width '5x': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", "", "a.tsa"}, "invalid width '': a whole number from 1 to 2147483647"},
        {{"unpack", "--width=", "a.tsa"}, "invalid width '': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", "2147483648", "a.tsa"},
         "invalid width '2147483648': a whole number from 1 to 2147483647"},
        {{"unpack", "--width", "99999999999", "a.tsa"},
         "invalid width '99999999999': a whole number from 1 to 2147483647"},
        {{"carray"}, "no FILE given"},
        {{"carray", "a.tsa", "--name"}, "--name needs a value"},
        {{"carray", "--name", "a", "a.tsa", "a.tsa"},
         "--name names one packet; with several FILEs each is named after its file"},
        {{"carray", "a.tsa:0"}, "invalid width '0': a whole number from 1 to 2147483647"},
        {{"carray", "a.tsa:2147483648"}, "invalid width '2147483648': a whole number from 1 to 2147483647"},
        {{"carray", "--output", "", "a.tsa"}, "--output needs a file"},
        {{"carray", "--extern", "a.tsa"}, "--extern needs --output FILE.h"},
        {{"carray", "--output", "a.hpp", "--extern", "a.tsa"}, "--extern needs --output FILE.h"},
        {{"carray", "--extern", "--output=a\"b.h", "a.tsa"}, "--extern: 'a\"b.h' cannot be named in an #include"},
        {{"unpack", "a.tsa", "--output-dir"}, "--output-dir needs a value"},
        {{"unpack", "--output-dir", "", "a.tsa"}, "--output-dir needs a folder"},
        {{"unpack", "--output-dir=", "a.tsa"}, "--output-dir needs a folder"},
        {{"sheet", "a.tsa"}, "sheet needs --output OUT.png"},
        {{"sheet", "--output=", "a.tsa"}, "--output needs a file"},
        {{"sheet", "--output", "a.png", "--scale", "0", "a.tsa"}, "invalid scale '0': a whole number from 1 to 16"},
        {{"sheet", "--output", "a.png", "--scale=17", "a.tsa"}, "invalid scale '17': a whole number from 1 to 16"},
        {{"sheet", "--output", "a.png", "--scale", "2x", "a.tsa"}, "invalid scale '2x': a whole number from 1 to 16"},
        {{"info", "--json=1", "a.tsa"}, "unknown option '--json=1'"},
    };
    WriteBytes(work_ / "a.tsa", kGood);
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult run = Tsatool(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tsatool: " + message + "\n" + kUsage + kHint);
        EXPECT_FALSE(fs::exists(work_ / "a.bmp"));
        EXPECT_FALSE(fs::exists(work_ / "a.png"));
    }
    // The largest width is accepted; after "--" an option word is a file.
    WriteBytes(work_ / "--help", kGood);
    const RunResult run = Tsatool({"info", "--width", "2147483647", "--", "--help"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tsatool: --help: width 2147483647 does not fit: 2 pixels with width byte 1 and height byte 2 "
              "make 1x2\n");
}

TEST_F(TsatoolTest, LostOutputIsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    WriteBytes(work_ / "good.tsa", kGood);
    const RunResult run = Tsatool({"info", "good.tsa"}, "/dev/full");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tsatool: write error on standard output: No space left on device\n");
}

// No packet is longer than 32 + 3 x 268435456 bytes (every pixel in a token
// of its own): a longer file is refused from its length, without a byte of it
// read. Outside the sanitizer build a memory limit makes reading it fail.
TEST_F(TsatoolTest, OverlongPacketIsRefusedFromItsLength) {
    WriteBytes(work_ / "huge.tsa", kGood);
    std::error_code error;
    fs::resize_file(work_ / "huge.tsa", uintmax_t{3} << 30, error);  // sparse: no room taken
    if (error) GTEST_SKIP() << "no sparse files here: " << error.message();
    testrun::Launch launch;
    launch.argv = {TSATOOL_BINARY, "info", "huge.tsa", "good.tsa"};
    launch.folder = work_;
#ifndef PIXBAKE_SANITIZED
    launch.addressSpaceLimit = rlim_t{256} << 20;
#endif
    WriteBytes(work_ / "good.tsa", kGood);
    const RunResult run = testrun::RunProgram(launch);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, kGoodLine);
    EXPECT_EQ(run.err, std::string("tsatool: huge.tsa: ") + kTooManyPixels + "\n");

    // An endless device is no packet, from its first bytes.
    launch.argv = {TSATOOL_BINARY, "info", "/dev/zero"};
    const RunResult endless = testrun::RunProgram(launch);
    EXPECT_EQ(endless.code, 1);
    EXPECT_EQ(endless.err, "tsatool: /dev/zero: not a Tsa packet (no TileSheetArchive header)\n");
}

// A file whose unpacking runs out of memory fails alone, told as pixbake
// tells it, and the files after it are unpacked. (The sanitizers reserve
// more address space than the limit leaves.)
TEST_F(TsatoolTest, UnpackThatRunsOutOfMemoryFailsThatFileOnly) {
#ifdef PIXBAKE_SANITIZED
    GTEST_SKIP() << "no memory limit under the sanitizers";
#endif
    WriteBytes(work_ / "big.tsa", CompressedPacket(0, 8192, 8192, Words(size_t{8192} * 8192, 7)));
    WriteBytes(work_ / "good.tsa", RawPacket(3, 8192, 1, Words(8192, 7)));
    testrun::Launch launch;
    launch.argv = {TSATOOL_BINARY, "unpack", "--width", "8192", "big.tsa", "good.tsa"};
    launch.folder = work_;
    launch.addressSpaceLimit = rlim_t{256} << 20;
    const RunResult run = testrun::RunProgram(launch);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tsatool: big.tsa: Out of memory\n");
    EXPECT_TRUE(fs::exists(work_ / "good.bmp"));
    EXPECT_FALSE(fs::exists(work_ / "big.bmp"));
}

}  // namespace
