// The public BMP suite, when it lies beside the project: every file has one
// expected outcome below, either its size and a checksum of its pixels or the
// exact error it raises, with the cause of a refusal: a file refused for
// another reason than its comment gives fails here.
//
// The checksums were taken from our own decoder after its colours had been
// compared with an independent one: exact for palette, 24-bit and 8-8-8
// images, within one 5-6-5 step for the other bit-field layouts (we widen
// narrow channels by repeating their bits rather than shifting them).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "image/bmp_reader.h"
#include "packet/pixel_word.h"
#include "platform/errors.h"
#include "tests/expect_error.h"

namespace {

namespace fs = std::filesystem;

using enum GraphicCause;

const std::string kShort = std::string("EReadError: ") + kMsgStreamRead;
const std::string kReallyBig =
    InvalidGraphicError(TooLarge, "Bitmap image is too large (3000000 x 2000000 pixels; the limit is 268435456 pixels)");

struct Expected {
    Expected(const char* f, int w, int h, uint32_t sum) : file(f), width(w), height(h), checksum(sum) {}
    Expected(const char* f, std::string e) : file(f), error(std::move(e)) {}
    const char* file;
    int width = 0;
    int height = 0;
    uint32_t checksum = 0;
    std::string error;  // empty: the file converts
};

// FNV-1a over the pixel words, low byte first, top row first. A word is the
// colour cut to 5-6-5, with the key colour's word replaced by the transparent
// code, an opaque red whose own word that is (RGB 224-231, 0-3, 0-7) by
// 0xE020, and with alpha below 128 (where the image has alpha) the
// transparent code too: what a packet stores.
uint32_t ChecksumPixels(const BmpReader& bitmap) {
    uint32_t hash = 0x811C9DC5;
    const size_t width = static_cast<size_t>(bitmap.Width());
    std::vector<uint32_t> row(width);
    std::vector<uint16_t> words(width);
    for (int y = 0; y < bitmap.Height(); ++y) {
        bitmap.ReadRow(y, row.data());
        MakeStoredWords(row.data(), width, 0, y, bitmap.HasAlpha(), ConvertSettings{}, words.data());
        for (uint32_t word : words) {
            for (uint32_t byte : {word & 0xFFu, word >> 8}) {
                hash ^= byte;
                hash *= 0x01000193;
            }
        }
    }
    return hash;
}

// "127x64 0x1234ABCD", or the error raised, with its cause.
std::string Outcome(const std::string& path) {
    char text[64] = "";
    const std::string error = ErrorOf([&] {
        BmpReader bitmap;
        bitmap.LoadFromPathForTesting(path);
        std::snprintf(text, sizeof text, "%dx%d 0x%08X", bitmap.Width(), bitmap.Height(), ChecksumPixels(bitmap));
    });
    return error == "no error" ? text : error;
}

std::string ExpectedOutcome(const Expected& e) {
    if (!e.error.empty()) return e.error;
    char text[64];
    std::snprintf(text, sizeof text, "%dx%d 0x%08X", e.width, e.height, e.checksum);
    return text;
}

// Every g/ file converts.
const std::vector<Expected> kGood = {
    {"g/pal1.bmp", 127, 64, 0x3BA961C5},
    {"g/pal1bg.bmp", 127, 64, 0xE57F7ADD},
    {"g/pal1wb.bmp", 127, 64, 0x3BA961C5},
    {"g/pal4.bmp", 127, 64, 0xF8E8C71E},
    {"g/pal4gs.bmp", 127, 64, 0x342BDB39},
    {"g/pal4rle.bmp", 127, 64, 0xF8E8C71E},
    {"g/pal8-0.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8gs.bmp", 127, 64, 0xEA459806},
    {"g/pal8nonsquare.bmp", 127, 32, 0x2BB6D474},
    {"g/pal8os2.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8rle.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8topdown.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8v4.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8v5.bmp", 127, 64, 0x2063BF1F},
    {"g/pal8w124.bmp", 124, 61, 0x814CDFC6},
    {"g/pal8w125.bmp", 125, 62, 0x39C63274},
    {"g/pal8w126.bmp", 126, 63, 0xE922D56A},
    {"g/rgb16-565.bmp", 127, 64, 0xFAF7824E},  // opaque reds as 0xE020
    {"g/rgb16-565pal.bmp", 127, 64, 0xFAF7824E},  // opaque reds as 0xE020
    {"g/rgb16.bmp", 127, 64, 0x53C1C5C1},  // opaque reds as 0xE020
    {"g/rgb16bfdef.bmp", 127, 64, 0x53C1C5C1},  // opaque reds as 0xE020
    {"g/rgb24.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"g/rgb24pal.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"g/rgb32.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"g/rgb32bf.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"g/rgb32bfdef.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
};

// The accepted variants convert; the rest are outside what we accept.
const std::vector<Expected> kQuestionable = {
    {"q/pal1huffmsb.bmp", InvalidGraphicError(UnsupportedCompression)},  // Huffman coding (compression 3 at 1 bit)
    {"q/pal1p1.bmp", 127, 64, 0x3B9B3C45},  // one colour stored; index 1 is black
    {"q/pal2.bmp", InvalidGraphicError(UnsupportedDepth)},  // 2 bits per pixel
    {"q/pal2color.bmp", InvalidGraphicError(UnsupportedDepth)},  // 2 bits per pixel
    {"q/pal4rlecut.bmp", 127, 64, 0x6DBFD46D},  // skipped pixels and the cut-off top in the key colour
    {"q/pal4rletrns.bmp", 127, 64, 0x0AFE4626},  // skipped pixels in the key colour
    {"q/pal8offs.bmp", 127, 64, 0x2063BF1F},
    {"q/pal8os2-hs.bmp", 127, 64, 0x2063BF1F},
    {"q/pal8os2-sz.bmp", 127, 64, 0x2063BF1F},
    {"q/pal8os2sp.bmp", 127, 64, 0x2063BF1F},  // core table of 252 entries, bounded by the data offset
    {"q/pal8os2v2-16.bmp", InvalidGraphicError(UnsupportedHeader)},  // 16-byte header
    {"q/pal8os2v2-40sz.bmp", 127, 64, 0x2063BF1F},
    {"q/pal8os2v2-sz.bmp", 127, 64, 0x2063BF1F},
    {"q/pal8os2v2.bmp", 127, 64, 0x2063BF1F},
    {"q/pal8oversizepal.bmp", 127, 64, 0x2063BF1F},  // 300 colours used: the first 256 are read
    {"q/pal8rlecut.bmp", 127, 64, 0x34BEBFA8},  // skipped pixels and the cut-off top in the key colour
    {"q/pal8rletrns.bmp", 127, 64, 0xBC99851F},  // skipped pixels in the key colour
    {"q/rgb16-231.bmp", 127, 64, 0x8C734860},
    {"q/rgb16-3103.bmp", 127, 64, 0x30249929},
    {"q/rgb16faketrns.bmp", 127, 64, 0x53C1C5C1},  // opaque reds as 0xE020
    {"q/rgb24jpeg.bmp", InvalidGraphicError(UnsupportedCompression)},  // embedded JPEG
    {"q/rgb24largepal.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"q/rgb24lprof.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"q/rgb24png.bmp", InvalidGraphicError(UnsupportedCompression)},  // embedded PNG
    {"q/rgb24prof.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"q/rgb24prof2.bmp", 127, 64, 0xF814DFCA},  // opaque reds as 0xE020
    {"q/rgb24rle24.bmp", InvalidGraphicError(UnsupportedCompression)},  // RLE24 (compression 4 at 24 bits)
    {"q/rgb32-111110.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"q/rgb32-7187.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"q/rgb32-xbgr.bmp", 127, 64, 0xA5582B5A},  // a zero alpha mask: no alpha; opaque reds as 0xE020
    {"q/rgb32fakealpha.bmp", 127, 64, 0xA5582B5A},  // no alpha mask: the fourth byte plays no part; opaque reds as 0xE020
    {"q/rgb32h52.bmp", 127, 64, 0xA5582B5A},  // opaque reds as 0xE020
    {"q/rgba16-1924.bmp", 127, 64, 0xD6322D5A},  // 4-bit alpha: below 128 transparent
    {"q/rgba16-4444.bmp", 127, 64, 0x40733364},  // 4-bit alpha: below 128 transparent
    {"q/rgba16-5551.bmp", 127, 64, 0x707B0501},  // 1-bit alpha: 0 transparent; opaque reds as 0xE020
    {"q/rgba32-1.bmp", 127, 64, 0x2825A2FA},  // alpha below 128 transparent; opaque reds as 0xE020
    {"q/rgba32-1010102.bmp", 127, 64, 0xD5CE4A72},  // 2-bit alpha: 0 and 1 (0 and 85) transparent; opaque reds as 0xE020
    {"q/rgba32-2.bmp", 127, 64, 0x2825A2FA},  // alpha below 128 transparent; opaque reds as 0xE020
    {"q/rgba32-61754.bmp", 127, 64, 0x7B0307EE},  // 4-bit alpha: below 128 transparent; opaque reds as 0xE020
    {"q/rgba32-81284.bmp", 127, 64, 0x2825A2FA},  // 4-bit alpha: below 128 transparent; opaque reds as 0xE020
    {"q/rgba32abf.bmp", 127, 64, 0x2825A2FA},  // compression 6: its alpha mask behind the header; opaque reds as 0xE020
    {"q/rgba32h56.bmp", 127, 64, 0x2825A2FA},  // alpha mask in a 56-byte header; opaque reds as 0xE020
    {"q/rgba64.bmp", InvalidGraphicError(UnsupportedDepth)},  // 64 bits per pixel
};

// Damaged files: refused with one clear error, or converted where the damage
// is in a field we do not use.
const std::vector<Expected> kBad = {
    {"b/badbitcount.bmp", InvalidGraphicError(UnsupportedDepth)},  // 30000 bits per pixel
    {"b/badbitssize.bmp", 127, 64, 0x3BA961C5},  // image size field ignored
    {"b/baddens1.bmp", 127, 64, 0x3BA961C5},  // density ignored
    {"b/baddens2.bmp", 127, 64, 0x3BA961C5},  // density ignored
    {"b/badfilesize.bmp", 127, 64, 0x3BA961C5},  // file size field ignored
    {"b/badheadersize.bmp", 127, 64, 0x3BA961C5},  // 66-byte header: any size from 40 on
    {"b/badpalettesize.bmp", 127, 64, 0x2063BF1F},  // absurd colours used: 2^8, bounded by the data offset
    {"b/badplanes.bmp", InvalidGraphicError(MalformedHeader)},  // planes 30000
    // Run-length codes that reach outside the image are clipped: what would
    // land past the right edge is dropped, codes after the last row are ignored.
    {"b/badrle.bmp", 127, 64, 0x4DA892E2},  // runs past the row's end, deltas up past the top
    {"b/badrle4.bmp", 127, 64, 0xC1AEA3FF},  // runs past the row's end, deltas up past the top
    {"b/badrle4bis.bmp", 127, 64, 0xB274E872},  // deltas past the right edge
    {"b/badrle4ter.bmp", 127, 64, 0xA83A21B5},  // deltas past the right edge and up past the top
    {"b/badrlebis.bmp", 127, 64, 0x316908F0},  // deltas past the right edge
    {"b/badrleter.bmp", 127, 64, 0x3EE879A7},  // deltas past the right edge and up past the top
    {"b/badwidth.bmp", InvalidGraphicError(MalformedHeader)},  // negative width
    {"b/pal8badindex.bmp", 127, 64, 0xBC213E1B},  // indices beyond the 101 stored colours are black
    {"b/reallybig.bmp", kReallyBig},
    {"b/rgb16-880.bmp", 127, 64, 0x8535A944},  // 8-8-0 masks: blue is 0; opaque reds as 0xE020
    {"b/rletopdown.bmp", InvalidGraphicError(UnsupportedTopDownRuns)},  // top-down RLE
    {"b/shortfile.bmp", kShort},  // pixel data cut short
};

class BmpSuite : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(kRoot)) GTEST_SKIP() << "no BMP suite at " << kRoot;
    }

    static void ExpectOutcomes(const std::vector<Expected>& table) {
        for (const Expected& e : table) EXPECT_EQ(Outcome(kRoot + "/" + e.file), ExpectedOutcome(e)) << e.file;
    }

    inline static const std::string kRoot = PIXBAKE_BMPSUITE;
};

}  // namespace

TEST_F(BmpSuite, GoodFilesConvert) { ExpectOutcomes(kGood); }

TEST_F(BmpSuite, QuestionableFilesConvertOrAreRefused) { ExpectOutcomes(kQuestionable); }

TEST_F(BmpSuite, BadFilesAreRefusedOrConvertCleanly) { ExpectOutcomes(kBad); }

// A file added to the suite, or one renamed, must not slip past the tables.
TEST_F(BmpSuite, TablesNameEveryFileOfTheSuite) {
    std::set<std::string> listed;
    for (const auto* table : {&kGood, &kQuestionable, &kBad})
        for (const Expected& e : *table) listed.insert(e.file);
    std::set<std::string> present;
    for (const char* group : {"g", "q", "b"}) {
        const fs::path folder = fs::path(kRoot) / group;
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".bmp") present.insert(std::string(group) + "/" + entry.path().filename().string());
    }
    EXPECT_EQ(present, listed);
}
