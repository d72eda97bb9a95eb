// The public PNG suite, when it lies beside the project: every file that is
// not corrupt converts to the words a plain decoder's reading of it gives,
// and every corrupt one (x*) is refused with one line that says why.
//
// The independent reading is libspng's own conversion of the whole file in
// memory to 16-bit RGBA with tRNS applied, a route that shares nothing with
// our stored rows and colour rules but the library: its high bytes are the
// colours as stored (1-, 2- and 4-bit grey scale to full 16 bits, so their
// high bytes are the exact x255, x85 and x17). A pixel whose alpha is below
// 128 is the transparent word, any other the word its colour stores
// (ToStoredWord: the key rule, and 0xE020 for an opaque red whose own word is
// the transparent one). The checksum table was taken from that reading; the decoder's
// colours and the converter's words must both agree with it.
#include <gtest/gtest.h>

#include <spng.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "image/image.h"
#include "packet/pixel_word.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "tests/expect_error.h"
#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;

const std::string kRoot = PIXBAKE_PNGSUITE;

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> colours;  // 0xAABBGGRR, top row first
};

Decoded DecodeIndependently(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr header = {};
    size_t size = 0;
    int error = spng_get_ihdr(ctx, &header);
    if (error == 0) error = spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size);
    std::vector<uint8_t> image(size);
    if (error == 0) error = spng_decode_image(ctx, image.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    if (error != 0) throw std::runtime_error(path.string() + ": " + spng_strerror(error));
    Decoded decoded{static_cast<int>(header.width), static_cast<int>(header.height), {}};
    // Host-endian 16-bit samples R G B A.
    for (size_t i = 0; i < size; i += 8) {
        uint16_t sample[4];
        std::memcpy(sample, &image[i], 8);
        decoded.colours.push_back(uint32_t{sample[0]} >> 8 | (uint32_t{sample[1]} >> 8) << 8 |
                                  (uint32_t{sample[2]} >> 8) << 16 | (uint32_t{sample[3]} >> 8) << 24);
    }
    return decoded;
}

uint16_t ExpectedWord(uint32_t colour) { return colour >> 24 < 128 ? kTransparentWord : ToStoredWord(colour); }

Decoded DecodeWithOurReader(const fs::path& path) {
    const std::unique_ptr<ImageReader> image = LoadImageFile(path.string());
    Decoded decoded{image->Width(), image->Height(), {}};
    const size_t width = static_cast<size_t>(decoded.width);
    decoded.colours.resize(width * static_cast<size_t>(decoded.height));
    for (int y = 0; y < decoded.height; ++y) image->ReadRow(y, 0, width, decoded.colours.data() + y * width);
    return decoded;
}

std::vector<uint16_t> ConverterWords(const fs::path& path) {
    const std::unique_ptr<ImageReader> image = LoadImageFile(path.string());
    std::vector<uint16_t> words(static_cast<size_t>(image->Width()) * static_cast<size_t>(image->Height()));
    MakePixelWords(*image, words.data());
    return words;
}

// FNV-1a over the words, low byte first, top row first.
uint32_t Checksum(const std::vector<uint16_t>& words) {
    uint32_t hash = 0x811C9DC5;
    for (uint32_t word : words) {
        for (uint32_t byte : {word & 0xFFu, word >> 8}) {
            hash ^= byte;
            hash *= 0x01000193;
        }
    }
    return hash;
}

// "32x32 0x1234ABCD"
std::string Outcome(int width, int height, const std::vector<uint16_t>& words) {
    char text[64];
    std::snprintf(text, sizeof text, "%dx%d 0x%08X", width, height, Checksum(words));
    return text;
}

struct Converts {
    const char* file;
    int width;
    int height;
    uint32_t checksum;
};

const std::vector<Converts> kConverts = {
    // basic: every colour type and depth, plain and interlaced
    {"basi0g01.png", 32, 32, 0x6932E32D},
    {"basi0g02.png", 32, 32, 0x7B3271C5},
    {"basi0g04.png", 32, 32, 0x05AECFC5},
    {"basi0g08.png", 32, 32, 0x7C0252F9},
    {"basi0g16.png", 32, 32, 0x0EC0F4C9},
    {"basi2c08.png", 32, 32, 0x2B116C15},
    {"basi2c16.png", 32, 32, 0x9B89FBC5},
    {"basi3p01.png", 32, 32, 0xACDA09C5},
    {"basi3p02.png", 32, 32, 0xBC8FE5C5},
    {"basi3p04.png", 32, 32, 0xF42C3BC5},
    {"basi3p08.png", 32, 32, 0x07FB1875},
    {"basi4a08.png", 32, 32, 0xD2EF6445},
    {"basi4a16.png", 32, 32, 0x103C16C5},
    {"basi6a08.png", 32, 32, 0xA1626C45},
    {"basi6a16.png", 32, 32, 0x650756B5},
    {"basn0g01.png", 32, 32, 0x6932E32D},
    {"basn0g02.png", 32, 32, 0x7B3271C5},
    {"basn0g04.png", 32, 32, 0x05AECFC5},
    {"basn0g08.png", 32, 32, 0x7C0252F9},
    {"basn0g16.png", 32, 32, 0x0EC0F4C9},
    {"basn2c08.png", 32, 32, 0x2B116C15},
    {"basn2c16.png", 32, 32, 0x9B89FBC5},
    {"basn3p01.png", 32, 32, 0xACDA09C5},
    {"basn3p02.png", 32, 32, 0xBC8FE5C5},
    {"basn3p04.png", 32, 32, 0xF42C3BC5},
    {"basn3p08.png", 32, 32, 0x07FB1875},
    {"basn4a08.png", 32, 32, 0xD2EF6445},
    {"basn4a16.png", 32, 32, 0x103C16C5},
    {"basn6a08.png", 32, 32, 0xA1626C45},
    {"basn6a16.png", 32, 32, 0x650756B5},
    // background colour (bKGD): no effect
    {"bgai4a08.png", 32, 32, 0xD2EF6445},
    {"bgai4a16.png", 32, 32, 0x103C16C5},
    {"bgan6a08.png", 32, 32, 0xA1626C45},
    {"bgan6a16.png", 32, 32, 0x650756B5},
    {"bgbn4a08.png", 32, 32, 0xD2EF6445},
    {"bggn4a16.png", 32, 32, 0x103C16C5},
    {"bgwn6a08.png", 32, 32, 0xA1626C45},
    {"bgyn6a16.png", 32, 32, 0x650756B5},
    // ancillary chunks (chromaticities, pixel size, histogram, time, significant bits, text): no effect
    {"ccwn2c08.png", 32, 32, 0x98926BAF},
    {"ccwn3p08.png", 32, 32, 0x671233BF},
    {"cdfn2c08.png", 8, 32, 0x589F13EF},
    {"cdhn2c08.png", 32, 8, 0x38244824},
    {"cdsn2c08.png", 8, 8, 0x9090E685},
    {"cdun2c08.png", 32, 32, 0xAB7CEFD7},
    {"ch1n3p04.png", 32, 32, 0xF42C3BC5},
    {"ch2n3p08.png", 32, 32, 0x07FB1875},
    {"cm0n0g04.png", 32, 32, 0x7D4FBAB7},
    {"cm7n0g04.png", 32, 32, 0x7D4FBAB7},
    {"cm9n0g04.png", 32, 32, 0x7D4FBAB7},
    {"cs3n2c16.png", 32, 32, 0xB6EFF245},
    {"cs3n3p08.png", 32, 32, 0x80316145},
    {"cs5n2c08.png", 32, 32, 0x934D0C45},
    {"cs5n3p08.png", 32, 32, 0x934D0C45},
    {"cs8n2c08.png", 32, 32, 0xB6EFF245},
    {"cs8n3p08.png", 32, 32, 0xB6EFF245},
    {"ct0n0g04.png", 32, 32, 0x7D4FBAB7},
    {"ct1n0g04.png", 32, 32, 0x7D4FBAB7},
    {"cten0g04.png", 32, 32, 0x5097C0E5},
    {"ctfn0g04.png", 32, 32, 0x0DA22FA5},
    {"ctgn0g04.png", 32, 32, 0x4DD11865},
    {"cthn0g04.png", 32, 32, 0x56CF3D65},
    {"ctjn0g04.png", 32, 32, 0xA05E1A45},
    {"ctzn0g04.png", 32, 32, 0x7D4FBAB7},
    // filter types
    {"f00n0g08.png", 32, 32, 0x8197FA28},
    {"f00n2c08.png", 32, 32, 0xAD389F73},
    {"f01n0g08.png", 32, 32, 0x675AAEC0},
    {"f01n2c08.png", 32, 32, 0xDBBB6C93},
    {"f02n0g08.png", 32, 32, 0xCB10CB51},
    {"f02n2c08.png", 32, 32, 0x56D16BC8},
    {"f03n0g08.png", 32, 32, 0xBB814768},
    {"f03n2c08.png", 32, 32, 0x47046F3F},
    {"f04n0g08.png", 32, 32, 0xD7E665FB},
    {"f04n2c08.png", 32, 32, 0x7440963B},
    {"f99n0g04.png", 32, 32, 0xEFFEFD25},
    // gamma: no effect
    {"g03n0g16.png", 32, 32, 0x015455F3},
    {"g03n2c08.png", 32, 32, 0x8CEDB035},  // opaque reds as 0xE020
    {"g03n3p04.png", 32, 32, 0xEC1D8A9B},
    {"g04n0g16.png", 32, 32, 0xF31CF0C8},
    {"g04n2c08.png", 32, 32, 0x021F1FA0},  // opaque reds as 0xE020
    {"g04n3p04.png", 32, 32, 0x3897B83C},
    {"g05n0g16.png", 32, 32, 0x85FA9EA8},
    {"g05n2c08.png", 32, 32, 0xEC761903},  // opaque reds as 0xE020
    {"g05n3p04.png", 32, 32, 0x79BBEA4D},
    {"g07n0g16.png", 32, 32, 0x7709A4FB},
    {"g07n2c08.png", 32, 32, 0x6CB5E60B},  // opaque reds as 0xE020
    {"g07n3p04.png", 32, 32, 0x898B08A4},
    {"g10n0g16.png", 32, 32, 0x54138F84},
    {"g10n2c08.png", 32, 32, 0xD0DEF0D1},  // opaque reds as 0xE020
    {"g10n3p04.png", 32, 32, 0x67E86B59},
    {"g25n0g16.png", 32, 32, 0x2E3BAD71},
    {"g25n2c08.png", 32, 32, 0xCBB4ECAF},
    {"g25n3p04.png", 32, 32, 0x420FDC24},
    // image data split over 1, 2, 4 and many IDAT chunks
    {"oi1n0g16.png", 32, 32, 0x0EC0F4C9},
    {"oi1n2c16.png", 32, 32, 0x9B89FBC5},
    {"oi2n0g16.png", 32, 32, 0x0EC0F4C9},
    {"oi2n2c16.png", 32, 32, 0x9B89FBC5},
    {"oi4n0g16.png", 32, 32, 0x0EC0F4C9},
    {"oi4n2c16.png", 32, 32, 0x9B89FBC5},
    {"oi9n0g16.png", 32, 32, 0x0EC0F4C9},
    {"oi9n2c16.png", 32, 32, 0x9B89FBC5},
    // suggested palettes: no effect
    {"pp0n2c16.png", 32, 32, 0x9B89FBC5},
    {"pp0n6a08.png", 32, 32, 0x6D9D0235},
    {"ps1n0g08.png", 32, 32, 0x7C0252F9},
    {"ps1n2c16.png", 32, 32, 0x9B89FBC5},
    {"ps2n0g08.png", 32, 32, 0x7C0252F9},
    {"ps2n2c16.png", 32, 32, 0x9B89FBC5},
    // sizes 1x1 to 40x40, plain and interlaced
    {"s01i3p01.png", 1, 1, 0x2FAAA26A},
    {"s01n3p01.png", 1, 1, 0x2FAAA26A},
    {"s02i3p01.png", 2, 2, 0x3EB51B7D},
    {"s02n3p01.png", 2, 2, 0x3EB51B7D},
    {"s03i3p01.png", 3, 3, 0x4196D60C},
    {"s03n3p01.png", 3, 3, 0x4196D60C},
    {"s04i3p01.png", 4, 4, 0xDDCEA995},
    {"s04n3p01.png", 4, 4, 0xDDCEA995},
    {"s05i3p02.png", 5, 5, 0xBFD6578B},
    {"s05n3p02.png", 5, 5, 0xBFD6578B},
    {"s06i3p02.png", 6, 6, 0x41B71DBD},
    {"s06n3p02.png", 6, 6, 0x41B71DBD},
    {"s07i3p02.png", 7, 7, 0x23843E3B},
    {"s07n3p02.png", 7, 7, 0x23843E3B},
    {"s08i3p02.png", 8, 8, 0xC9C0354D},
    {"s08n3p02.png", 8, 8, 0xC9C0354D},
    {"s09i3p02.png", 9, 9, 0xD78CF588},
    {"s09n3p02.png", 9, 9, 0xD78CF588},
    {"s32i3p04.png", 32, 32, 0xD9A839B6},
    {"s32n3p04.png", 32, 32, 0xD9A839B6},
    {"s33i3p04.png", 33, 33, 0x0984D149},
    {"s33n3p04.png", 33, 33, 0x0984D149},
    {"s34i3p04.png", 34, 34, 0x2E751813},
    {"s34n3p04.png", 34, 34, 0x2E751813},
    {"s35i3p04.png", 35, 35, 0x3958ED19},
    {"s35n3p04.png", 35, 35, 0x3958ED19},
    {"s36i3p04.png", 36, 36, 0xEFE9ED84},
    {"s36n3p04.png", 36, 36, 0xEFE9ED84},
    {"s37i3p04.png", 37, 37, 0x2DF30B33},
    {"s37n3p04.png", 37, 37, 0x2DF30B33},
    {"s38i3p04.png", 38, 38, 0x4E625058},
    {"s38n3p04.png", 38, 38, 0x4E625058},
    {"s39i3p04.png", 39, 39, 0x90D5D070},
    {"s39n3p04.png", 39, 39, 0x90D5D070},
    {"s40i3p04.png", 40, 40, 0xEB2C5139},
    {"s40n3p04.png", 40, 40, 0xEB2C5139},
    // transparency (tRNS)
    {"tbbn0g04.png", 32, 32, 0xF0C347A6},
    {"tbbn2c16.png", 32, 32, 0xEBA1A44B},  // opaque reds as 0xE020
    {"tbbn3p08.png", 32, 32, 0xB0C927AB},
    {"tbgn2c16.png", 32, 32, 0xEBA1A44B},  // opaque reds as 0xE020
    {"tbgn3p08.png", 32, 32, 0xB0C927AB},
    {"tbrn2c08.png", 32, 32, 0xEBA1A44B},  // opaque reds as 0xE020
    {"tbwn0g16.png", 32, 32, 0xDCE0E977},
    {"tbwn3p08.png", 32, 32, 0xB0C927AB},
    {"tbyn3p08.png", 32, 32, 0xB0C927AB},
    {"tm3n3p02.png", 32, 32, 0x4C5A05C5},
    {"tp0n0g08.png", 32, 32, 0x07D806F3},
    {"tp0n2c08.png", 32, 32, 0xB86EEC19},  // opaque reds as 0xE020
    {"tp0n3p08.png", 32, 32, 0x412E4AE7},
    {"tp1n3p08.png", 32, 32, 0xB0C927AB},
    // zlib levels
    {"z00n2c08.png", 32, 32, 0x9B89FBC5},
    {"z03n2c08.png", 32, 32, 0x9B89FBC5},
    {"z06n2c08.png", 32, 32, 0x9B89FBC5},
    {"z09n2c08.png", 32, 32, 0x9B89FBC5},
};

struct Refused {
    const char* file;
    GraphicCause cause;
    const char* message;
};

// A signature that is not PNG's leaves the file to the BMP reader.
const std::vector<Refused> kRefused = {
    {"xc1n0g08.png", GraphicCause::MalformedData, "PNG image is not valid (invalid color type)"},
    {"xc9n2c08.png", GraphicCause::MalformedData, "PNG image is not valid (invalid color type)"},
    {"xcrn0g04.png", GraphicCause::NotAnImage, kMsgInvalidBitmap},  // signature with CR LF made LF
    {"xcsn0g01.png", GraphicCause::MalformedData, "PNG image is not valid (invalid chunk checksum)"},  // IDAT
    {"xd0n2c08.png", GraphicCause::MalformedData, "PNG image is not valid (invalid bit depth)"},
    {"xd3n2c08.png", GraphicCause::MalformedData, "PNG image is not valid (invalid bit depth)"},
    {"xd9n2c08.png", GraphicCause::MalformedData, "PNG image is not valid (invalid bit depth)"},
    {"xdtn0g01.png", GraphicCause::MalformedData, "PNG image is not valid (invalid chunk position)"},  // no IDAT
    {"xhdn0g08.png", GraphicCause::MalformedData, "PNG image is not valid (invalid chunk checksum)"},  // IHDR
    {"xlfn0g04.png", GraphicCause::NotAnImage, kMsgInvalidBitmap},  // signature with LF made CR LF
    {"xs1n0g01.png", GraphicCause::NotAnImage, kMsgInvalidBitmap},
    {"xs2n0g01.png", GraphicCause::NotAnImage, kMsgInvalidBitmap},
    {"xs4n0g01.png", GraphicCause::NotAnImage, kMsgInvalidBitmap},
    {"xs7n0g01.png", GraphicCause::NotAnImage, kMsgInvalidBitmap},
};

class PngSuite : public testrun::FolderTest {
protected:
    PngSuite() : FolderTest("pixbake-pngsuite") {}
    void SetUp() override {
        if (!fs::is_directory(kRoot)) GTEST_SKIP() << "no PNG suite at " << kRoot;
        FolderTest::SetUp();
    }
};

}  // namespace

TEST_F(PngSuite, ColoursEqualAnIndependentDecode) {
    for (const Converts& c : kConverts) {
        const Decoded expected = DecodeIndependently(fs::path(kRoot) / c.file);
        const Decoded ours = DecodeWithOurReader(fs::path(kRoot) / c.file);
        EXPECT_EQ(ours.width, expected.width) << c.file;
        EXPECT_EQ(ours.height, expected.height) << c.file;
        EXPECT_TRUE(ours.colours == expected.colours) << c.file;
    }
}

TEST_F(PngSuite, EveryFileConvertsToItsExpectedWords) {
    for (const Converts& c : kConverts) {
        const fs::path path = fs::path(kRoot) / c.file;
        const Decoded reading = DecodeIndependently(path);
        std::vector<uint16_t> expected;
        for (uint32_t colour : reading.colours) expected.push_back(ExpectedWord(colour));
        char text[64];
        std::snprintf(text, sizeof text, "%dx%d 0x%08X", c.width, c.height, c.checksum);
        EXPECT_EQ(Outcome(reading.width, reading.height, expected), text) << c.file << " (the independent reading)";
        EXPECT_EQ(Outcome(reading.width, reading.height, ConverterWords(path)), text) << c.file;
    }
}

// Adam7 and plain rows of one picture make one packet.
TEST_F(PngSuite, InterlacedAndPlainTwinsGiveIdenticalPackets) {
    int twins = 0;
    for (const Converts& c : kConverts) {
        std::string plain = c.file;
        if (plain[3] != 'i') continue;
        plain[3] = 'n';
        if (!fs::exists(fs::path(kRoot) / plain)) continue;
        ByteBuffer interlacedPacket, plainPacket;
        EncodePacket(*LoadImageFile(kRoot + "/" + c.file), 0, interlacedPacket);
        EncodePacket(*LoadImageFile(kRoot + "/" + plain), 0, plainPacket);
        EXPECT_EQ(std::string(interlacedPacket.Memory(), interlacedPacket.Memory() + interlacedPacket.Size()),
                  std::string(plainPacket.Memory(), plainPacket.Memory() + plainPacket.Size()))
            << c.file << " and " << plain;
        ++twins;
    }
    EXPECT_GE(twins, 30);
}

TEST_F(PngSuite, CorruptFilesAreRefusedWithTheirReason) {
    for (const Refused& r : kRefused) {
        EXPECT_EQ(ErrorOf([&] { DecodeWithOurReader(fs::path(kRoot) / r.file); }),
                  InvalidGraphicError(r.cause, r.message))
            << r.file;
    }
}

// pixbake itself: each corrupt file is one line on standard error naming it,
// a failed run and no packet; all the others in one run, "Ready" for each,
// give the packets the converter makes in process.
TEST_F(PngSuite, PixbakeRefusesCorruptFilesAndConvertsTheRest) {
    auto pixbake = [&](const std::vector<std::string>& files) {
        testrun::Launch launch;
        launch.argv = {PIXBAKE_BINARY};
        launch.argv.insert(launch.argv.end(), files.begin(), files.end());
        launch.folder = work_;
        return testrun::RunProgram(launch);
    };
    for (const Refused& r : kRefused) {
        fs::copy_file(fs::path(kRoot) / r.file, work_ / r.file);
        const testrun::RunResult run = pixbake({r.file});
        EXPECT_EQ(run.code, 1) << r.file;
        EXPECT_EQ(run.err, std::string("pixbake: ") + r.file + ": " + r.message + "\n");
        EXPECT_EQ(testrun::Listing(work_), std::set<std::string>{r.file});
        fs::remove(work_ / r.file);
    }

    std::vector<std::string> files;
    std::string ready;
    for (const Converts& c : kConverts) {
        fs::copy_file(fs::path(kRoot) / c.file, work_ / c.file);
        files.push_back(c.file);
        ready += "Ready\n";
    }
    const testrun::RunResult run = pixbake(files);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, ready);
    for (const Converts& c : kConverts) {
        ByteBuffer packet;
        EncodePacket(*LoadImageFile(kRoot + "/" + c.file), 0, packet);
        const std::string name = fs::path(c.file).replace_extension(".tsa").string();
        EXPECT_EQ(testrun::ReadFile(work_ / name), std::string(packet.Memory(), packet.Memory() + packet.Size())) << name;
    }
}

// A file added to the suite, or one renamed, must not slip past the tables.
TEST_F(PngSuite, TablesNameEveryFileOfTheSuite) {
    std::set<std::string> listed;
    for (const Converts& c : kConverts) listed.insert(c.file);
    for (const Refused& r : kRefused) {
        listed.insert(r.file);
        EXPECT_EQ(r.file[0], 'x');
    }
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(kRoot))
        if (entry.path().extension() == ".png") present.insert(entry.path().filename().string());
    EXPECT_EQ(present, listed);
}
