// pixbake's options as a user meets them: each test runs the built binary in
// a folder of its own and looks at its exit status, what it printed and the
// packets it left.
#include <gtest/gtest.h>

#include "packet/packet.h"
#include "tests/bmp_writer.h"
#include "tests/command_line_cases.h"
#include "tests/run_program.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef PIXBAKE_VERSION
#error "PIXBAKE_VERSION comes from the build: the project version"
#endif

namespace {

namespace fs = std::filesystem;
using testrun::Listing;
using testrun::ReadFile;
using testrun::RunResult;

std::string Describe(const std::vector<std::string>& args) { return testrun::CommandText("pixbake", args); }

class OptionsTest : public testrun::FolderTest {
protected:
    OptionsTest() : FolderTest("pixbake-options") {}

    RunResult Run(const std::vector<std::string>& args) { return testrun::RunIn(work_, PIXBAKE_BINARY, args); }

    // The words of the packet a run made.
    std::vector<uint16_t> Words(const std::string& packet) {
        const std::string bytes = ReadFile(work_ / packet);
        return ReadPacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).words;
    }
};

// ---------------------------------------------------------------- parsing --

TEST_F(OptionsTest, OptionsBeforeTheModeWord) {
    for (const std::string& name : clicases::kOptionFiles) testrun::WriteSolidBitmap(work_ / name, 3, 2, 0x1EC80A);
    for (const clicases::OptionCase& c : clicases::kOptionCases) {
        SCOPED_TRACE(Describe(c.args));
        testrun::RemovePackets(work_);
        std::set<std::string> expected = Listing(work_);
        const RunResult run = Run(c.args);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        for (const auto& [packet, number] : c.packets) {
            expected.insert(packet);
            EXPECT_EQ(testrun::PacketNumber(work_ / packet), number) << packet;
        }
        EXPECT_EQ(Listing(work_), expected);
    }
}

TEST_F(OptionsTest, BadAlphaThresholdIsRefusedBeforeAnyConversion) {
    testrun::WriteSolidBitmap(work_ / "a.bmp", 3, 2, 0x1EC80A);
    const std::set<std::string> before = Listing(work_);
    for (const std::string& value : clicases::kRefusedAlphaThresholds) {
        const std::string line = clicases::UsageErrorLine("invalid value '" + value +
                                                          "' for --alpha-threshold: a whole number from 1 to 255");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--alpha-threshold", value, "a.bmp"},
              std::vector<std::string>{"--alpha-threshold=" + value, "a.bmp"}}) {
            SCOPED_TRACE(Describe(args));
            const RunResult run = Run(args);
            EXPECT_EQ(run.code, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, line);
            EXPECT_EQ(Listing(work_), before);
        }
    }
}

// --help and --version answer on standard output and end the run, with no
// key wait, as soon as they are read among the options; after the mode word
// they are file names like any other word.
TEST_F(OptionsTest, HelpAndVersion) {
    testrun::WriteSolidBitmap(work_ / "a.bmp", 3, 2, 0x1EC80A);
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: pixbake [OPTION...] -n FILE NUMBER")) << help.out;
    for (const char* option : {"\n  --alpha-threshold N  ", "\n  --dither  ", "\n  --help  ", "\n  --version  "})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;

    const std::string version = "pixbake " PIXBAKE_VERSION "\n";
    const std::set<std::string> before = Listing(work_);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, version},
        {{"--dither", "--version", "a.bmp"}, version},
        {{"--version", "--help"}, version},
        {{"--help", "--bogus"}, help.out},
        {{"--alpha-threshold", "9", "--help", "-n", "a.bmp", "1"}, help.out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        const RunResult run = Run(c.args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Listing(work_), before);
    }
    const RunResult late = Run({"a.bmp", "--help"});
    EXPECT_EQ(late.code, 1);
    EXPECT_EQ(late.out, "Ready\n");
    EXPECT_EQ(late.err, "pixbake: Cannot open file --help\n");
}

// ------------------------------------------------- what the options change --

// A PNG of 8-bit RGB and alpha, 0xAABBGGRR, its image data stored without
// compression: the least a PNG needs, for pictures whose alpha matters.
std::string RgbaPng(uint32_t width, const std::vector<uint32_t>& pixels) {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto crc = [](const std::string& bytes) {
        uint32_t c = 0xFFFFFFFF;
        for (unsigned char byte : bytes) {
            c ^= byte;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    std::string rows;
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % width == 0) rows += '\0';  // filter: none
        for (int shift : {0, 8, 16, 24}) rows += static_cast<char>(pixels[i] >> shift);
    }
    uint32_t a = 1, b = 0;  // Adler-32
    for (unsigned char byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const auto length = static_cast<uint16_t>(rows.size());
    const std::string stored = std::string("\x78\x01\x01", 3) + static_cast<char>(length) +
                               static_cast<char>(length >> 8) + static_cast<char>(~length) +
                               static_cast<char>(~length >> 8) + rows + be32(b << 16 | a);
    const uint32_t height = static_cast<uint32_t>(pixels.size() / width);
    return std::string("\x89PNG\r\n\x1A\n", 8) +
           chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
           chunk("IDAT", stored) + chunk("IEND", "");
}

// The threshold against the alpha of a PNG: below it transparent, from it on
// the colour. The key colour is transparent whatever its alpha. A BMP has no
// alpha, so the threshold changes nothing there.
TEST_F(OptionsTest, AlphaThresholdDecidesWhichPixelsAreTransparent) {
    const uint32_t colour = 0x563412;  // word 0x11AA
    const uint32_t key = 0xFF00FF;
    std::vector<uint32_t> pixels;
    for (uint32_t alpha : {0u, 1u, 127u, 128u, 254u, 255u}) pixels.push_back(alpha << 24 | colour);
    pixels.push_back(0xFF000000 | key);
    pixels.push_back(key);  // alpha 0
    testrun::WriteFile(work_ / "sprite.png", RgbaPng(8, pixels));
    testrun::WriteSolidBitmap(work_ / "flat.bmp", 8, 1, colour);

    const uint16_t T = kTransparentWord, C = 0x11AA;
    struct Case {
        std::vector<std::string> options;
        std::vector<uint16_t> words;
    };
    const Case cases[] = {
        {{}, {T, T, T, C, C, C, T, T}},
        {{"--alpha-threshold", "128"}, {T, T, T, C, C, C, T, T}},
        {{"--alpha-threshold", "127"}, {T, T, C, C, C, C, T, T}},
        {{"--alpha-threshold=1"}, {T, C, C, C, C, C, T, T}},
        {{"--alpha-threshold", "255"}, {T, T, T, T, T, C, T, T}},
    };
    const std::vector<uint16_t> flat(8, C);
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-n", "sprite.png", "1", "flat.bmp", "2"});
        SCOPED_TRACE(Describe(args));
        const RunResult run = Run(args);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(Words("sprite.tsa"), c.words);
        EXPECT_EQ(Words("flat.tsa"), flat);
    }
}

// --dither reaches the conversion: a flat red that falls between two levels
// becomes a mix of both, where without it every pixel takes the lower one.
TEST_F(OptionsTest, DitherMixesTheNeighbouringLevels) {
    testrun::WriteSolidBitmap(work_ / "red.bmp", 8, 8, 0x000064);  // red 100, between levels 12 and 13
    ASSERT_EQ(Run({"red.bmp"}).code, 0);
    std::vector<uint16_t> words = Words("red.tsa");
    EXPECT_EQ(std::set<uint16_t>(words.begin(), words.end()), std::set<uint16_t>{0x6000});
    ASSERT_EQ(Run({"--dither", "red.bmp"}).code, 0);
    words = Words("red.tsa");
    EXPECT_EQ(std::set<uint16_t>(words.begin(), words.end()), (std::set<uint16_t>{0x6000, 0x6800}));
}

}  // namespace
