// pixbake --frames as a user meets it: the names and numbers of the frames'
// packets in each mode, what a file that fails leaves, and batches run side
// by side that end as one after another.
#include <gtest/gtest.h>

#include "tests/bmp_writer.h"
#include "tests/run_program.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testrun::Listing;
using testrun::ReadFile;
using testrun::RunResult;

std::string Describe(const std::vector<std::string>& args) { return testrun::CommandText("pixbake", args); }

// A 24-bit picture of varied colours, so that its frames differ.
void WriteSheet(const fs::path& path, int width, int height) {
    std::vector<uint32_t> colours;
    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    for (uint32_t i = 0; i < pixels; ++i) colours.push_back(i * 0x010305u + (i / 7) * 0x30u);
    bmptest::WriteFile(path.string(), bmptest::MakeColourBmp(width, height, colours));
}

// Every file of the folder and its bytes.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : Listing(folder))
        contents[name] = fs::is_regular_file(folder / name) ? ReadFile(folder / name) : "(not a file)";
    return contents;
}

class FramesTest : public testrun::FolderTest {
protected:
    FramesTest() : FolderTest("pixbake-frames") {}

    RunResult Run(const std::vector<std::string>& args) { return testrun::RunIn(work_, PIXBAKE_BINARY, args); }

    // The packets made (file names and numbers) are exactly `packets`.
    void ExpectPackets(const std::set<std::string>& inputs, const std::map<std::string, int32_t>& packets) {
        std::set<std::string> expected = inputs;
        for (const auto& [packet, number] : packets) {
            expected.insert(packet);
            if (fs::exists(work_ / packet)) {
                EXPECT_EQ(testrun::PacketNumber(work_ / packet), number) << packet;
            }
        }
        EXPECT_EQ(Listing(work_), expected);
    }
};

// name-first, name-first+1, ... numbered from `number`, one more each
// (wrapping), or all `number` unless `counting`.
std::map<std::string, int32_t> Frames(const std::string& stem, const std::vector<std::string>& indexes,
                                      int32_t number, bool counting = true) {
    std::map<std::string, int32_t> packets;
    uint32_t next = static_cast<uint32_t>(number);
    for (const std::string& index : indexes) {
        packets[stem + "-" + index + ".tsa"] = static_cast<int32_t>(next);
        if (counting) ++next;
    }
    return packets;
}

std::vector<std::string> Indexes(int count, int digits) {
    std::vector<std::string> indexes;
    for (int k = 0; k < count; ++k) {
        std::string index = std::to_string(k);
        indexes.push_back(std::string(static_cast<size_t>(digits) - index.size(), '0') + index);
    }
    return indexes;
}

std::map<std::string, int32_t> Merged(std::initializer_list<std::map<std::string, int32_t>> parts) {
    std::map<std::string, int32_t> all;
    for (const auto& part : parts) all.insert(part.begin(), part.end());
    return all;
}

TEST_F(FramesTest, NamesAndNumbersInEveryMode) {
    // In frames of 8 x 8: 1, 2, 10, 11, 12 and 100 frames.
    const std::map<std::string, std::pair<int, int>> sheets = {
        {"s1.bmp", {8, 8}},   {"s2.bmp", {16, 11}},  {"s10.bmp", {80, 8}},
        {"s11.bmp", {95, 8}}, {"s12.bmp", {32, 24}}, {"s100.bmp", {80, 80}},
    };
    std::set<std::string> inputs;
    for (const auto& [name, size] : sheets) {
        WriteSheet(work_ / name, size.first, size.second);
        inputs.insert(name);
    }
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::map<std::string, int32_t> packets;
    };
    const Case cases[] = {
        {{"-i", "2147483645", "s2.bmp", "s11.bmp", "s1.bmp"},
         "Ready\nReady\nReady\n",
         Merged({Frames("s2", Indexes(2, 1), 2147483645), Frames("s11", Indexes(11, 2), 2147483647),
                 Frames("s1", {"0"}, static_cast<int32_t>(2147483645u + 13u))})},
        {{"-n", "s2.bmp", "2147483647", "s10.bmp", "-7", "s12.bmp", "$10"},
         "",
         Merged({Frames("s2", Indexes(2, 1), 2147483647), Frames("s10", Indexes(10, 1), -7),
                 Frames("s12", Indexes(12, 2), 16)})},
        {{"s100.bmp", "s1.bmp"}, "Ready\nReady\n",
         Merged({Frames("s100", Indexes(100, 2), 0, false), Frames("s1", {"0"}, 0, false)})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--frames", "8x8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(Describe(args));
        testrun::RemovePackets(work_);
        const RunResult run = Run(args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        ExpectPackets(inputs, c.packets);
    }
}

// A folder's images number their frames on from the frames before them, in
// -n mode as in -i mode.
TEST_F(FramesTest, FolderFramesCountOnInEveryCountingMode) {
    fs::create_directories(work_ / "art" / "sub");
    WriteSheet(work_ / "art" / "a.bmp", 16, 8);
    WriteSheet(work_ / "art" / "sub" / "b.bmp", 24, 8);
    WriteSheet(work_ / "c.bmp", 8, 8);
    for (const std::string mode : {"-n", "-i"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> args =
            mode == "-n" ? std::vector<std::string>{"--recursive", "--frames", "8x8", "-n", "art", "10", "c.bmp", "3"}
                         : std::vector<std::string>{"--recursive", "--frames", "8x8", "-i", "10", "art", "c.bmp"};
        const RunResult run = Run(args);
        EXPECT_EQ(run.code, 0) << run.err;
        const std::map<fs::path, int32_t> expected = {
            {"art/a-0.tsa", 10}, {"art/a-1.tsa", 11},         {"art/sub/b-0.tsa", 12},
            {"art/sub/b-1.tsa", 13}, {"art/sub/b-2.tsa", 14}, {"c-0.tsa", mode == "-n" ? 3 : 15}};
        for (const auto& [packet, number] : expected) EXPECT_EQ(testrun::PacketNumber(work_ / packet), number) << packet;
    }
}

TEST_F(FramesTest, BadFrameOptionsAreRefusedBeforeAnyConversion) {
    WriteSheet(work_ / "a.bmp", 16, 16);
    const std::set<std::string> before = Listing(work_);
    const std::string size = "a frame size WxH, each a whole number from 1 to 268435456";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--frames", "0x5"}, "invalid value '0x5' for --frames: " + size},
        {{"--frames", "16"}, "invalid value '16' for --frames: " + size},
        {{"--frames=16x"}, "invalid value '16x' for --frames: " + size},
        {{"--frames", "x16"}, "invalid value 'x16' for --frames: " + size},
        {{"--frames", "16x16x2"}, "invalid value '16x16x2' for --frames: " + size},
        {{"--frames", "268435457x1"}, "invalid value '268435457x1' for --frames: " + size},
        {{"--frames", "8x8", "--frame-margin", "-1"},
         "invalid value '-1' for --frame-margin: a whole number from 0 to 268435456"},
        {{"--frames", "8x8", "--frame-spacing="}, "invalid value '' for --frame-spacing: a whole number from 0 to 268435456"},
        {{"--frame-margin", "1"}, "--frame-margin needs --frames"},
        {{"--frame-margin", "1", "--frame-spacing", "2"}, "--frame-spacing needs --frames"},
        {{"--frames"}, "--frames needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("a.bmp");
        if (c.args == std::vector<std::string>{"--frames"}) args = c.args;
        SCOPED_TRACE(Describe(args));
        const RunResult run = Run(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pixbake: " + c.err + "; see 'pixbake --help'\n");
        EXPECT_EQ(Listing(work_), before);
    }
}

// Each frame's packet holds the frame: the margin and spacing are left out.
TEST_F(FramesTest, MarginAndSpacingAreLeftOut) {
    // 2 x 1 frames of 3 x 2 with a margin of 1 and spacing of 2: columns 1-3
    // and 6-8, rows 1-2, of a 10 x 5 picture; column 9 and rows 3-4 are left over.
    std::vector<uint32_t> colours(50, 0x00FF00);
    for (int y = 1; y <= 2; ++y)
        for (int x = 1; x <= 8; ++x) colours[static_cast<size_t>(y * 10 + x)] = x <= 3 ? 0x0000FF : x >= 6 ? 0xFF0000 : 0;
    bmptest::WriteFile((work_ / "m.bmp").string(), bmptest::MakeColourBmp(10, 5, colours));
    bmptest::WriteFile((work_ / "red.bmp").string(), bmptest::MakeColourBmp(3, 2, std::vector<uint32_t>(6, 0x0000FF)));
    bmptest::WriteFile((work_ / "blue.bmp").string(), bmptest::MakeColourBmp(3, 2, std::vector<uint32_t>(6, 0xFF0000)));
    ASSERT_EQ(Run({"-n", "red.bmp", "4", "blue.bmp", "5"}).code, 0);
    const RunResult run = Run({"--frames=3x2", "--frame-margin", "1", "--frame-spacing=2", "-n", "m.bmp", "4"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "m-0.tsa"), ReadFile(work_ / "red.tsa"));
    EXPECT_EQ(ReadFile(work_ / "m-1.tsa"), ReadFile(work_ / "blue.tsa"));
    EXPECT_FALSE(fs::exists(work_ / "m-2.tsa"));
}

// In -i mode under --keep-going a file that fails takes the numbers of its
// frames when its image loaded (its size known), and none when it did not.
TEST_F(FramesTest, FailedFilesInIModeTakeTheirFramesNumbersOnceTheirSizeIsKnown) {
    WriteSheet(work_ / "s2.bmp", 20, 10);
    WriteSheet(work_ / "s1.bmp", 10, 10);
    WriteSheet(work_ / "small.bmp", 5, 12);
    WriteSheet(work_ / "cut.bmp", 400, 400);  // refused as it loads: too short
    fs::resize_file(work_ / "cut.bmp", fs::file_size(work_ / "cut.bmp") / 2);
    testrun::WriteFile(work_ / "text.bmp", "not an image");
    WriteSheet(work_ / "blocked.bmp", 30, 10);  // 3 frames; the last cannot be created
    fs::create_directory(work_ / "blocked-2.tsa");
    const std::set<std::string> inputs = Listing(work_);
    const RunResult run = Run({"--keep-going", "--frames", "10x10", "-i", "10", "s2.bmp", "small.bmp", "missing.bmp",
                               "text.bmp", "cut.bmp", "blocked.bmp", "s1.bmp"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Ready\nReady\n");
    EXPECT_EQ(run.err,
              "pixbake: small.bmp: Image of 5 x 12 pixels holds no whole frame of 10 x 10 pixels\n"
              "pixbake: Cannot open file missing.bmp\n"
              "pixbake: text.bmp: Stream read error\n"
              "pixbake: cut.bmp: Stream read error\n"
              "pixbake: Cannot create file blocked-2.tsa\n");
    ExpectPackets(inputs, Merged({Frames("s2", {"0", "1"}, 10), Frames("s1", {"0"}, 12 + 3)}));
}

// A file that fails leaves none of its frames, whichever frame failed, and
// the frames of an earlier run as they were where none was put in place.
// Where several fail, the earliest is told, though the frames of a large
// file go to the disk on two threads and a later one may fail first.
TEST_F(FramesTest, AFailedFileLeavesNoneOfItsFrames) {
    struct Case {
        const char* what;
        std::string sheet;
        int width, height;
        std::vector<std::string> blockers;  // folders in the place of frames' packets
        std::string earlier;  // frame 1's packet of an earlier run
        std::string err;
    };
    const Case cases[] = {
        {"a frame that cannot be created", "a.bmp", 24, 16, {"a-3.tsa"}, "a-1.tsa", "pixbake: Cannot create file a-3.tsa\n"},
        {"one after many were put in place", "b.bmp", 80, 80, {"b-90.tsa"}, "b-01.tsa", "pixbake: Cannot create file b-90.tsa\n"},
        {"rows that cannot be read", "c.bmp", 400, 400, {}, "c-0001.tsa", "pixbake: c.bmp: Stream read error\n"},
        {"two, the later met sooner", "d.bmp", 80, 80, {"d-95.tsa", "d-60.tsa"}, "d-01.tsa",
         "pixbake: Cannot create file d-60.tsa\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteSheet(work_ / c.sheet, c.width, c.height);
        if (c.blockers.empty()) fs::resize_file(work_ / c.sheet, fs::file_size(work_ / c.sheet) / 2);
        for (const std::string& blocker : c.blockers) fs::create_directory(work_ / blocker);
        testrun::WriteFile(work_ / c.earlier, "an earlier frame");
        const auto before = Contents(work_);
        const RunResult run = Run({"--frames", "8x8", "-i", "1", c.sheet, "ok.bmp"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        const auto after = Contents(work_);
        if (c.sheet == "b.bmp") {
            // Its first frames were in place: they are removed, the earlier one too.
            auto expected = before;
            expected.erase(c.earlier);
            EXPECT_TRUE(after == expected) << "left: " << after.size() << " files";
        } else {
            EXPECT_TRUE(after == before);
        }
    }
}

TEST_F(FramesTest, AFrameThatWouldReplaceItsImageIsRefused) {
    WriteSheet(work_ / "a.bmp", 16, 8);
    fs::create_symlink("a.bmp", work_ / "a-1.tsa");
    const auto before = Contents(work_);
    const RunResult run = Run({"--frames", "8x8", "a.bmp"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: a.bmp would be replaced by its own packet\n");
    EXPECT_TRUE(Contents(work_) == before);
}

// Side by side, files end as one after another would: the numbers, the lines,
// the files left, an input that an earlier file's frame replaces (d-1.tsa,
// a picture until d.bmp's turn) and two files that make the same frames.
TEST_F(FramesTest, JobsOneAndFourEndAlike) {
    const std::vector<std::string> args = {"--keep-going", "--frames", "8x8", "--frame-spacing", "1", "-i", "7",
                                           "d.bmp", "d-1.tsa", "e.bmp", "bad.bmp", "f.bmp", "sub/e.bmp", "g.bmp"};
    std::map<std::string, std::string> left[2];
    RunResult runs[2];
    for (int pass = 0; pass < 2; ++pass) {
        fs::remove_all(work_);
        fs::create_directories(work_ / "sub");
        WriteSheet(work_ / "d.bmp", 17, 17);
        WriteSheet(work_ / "d-1.tsa", 17, 8);
        WriteSheet(work_ / "e.bmp", 200, 60);
        WriteSheet(work_ / "f.bmp", 8, 300);
        WriteSheet(work_ / "sub/e.bmp", 201, 61);  // the same frames as e.bmp, other colours
        WriteSheet(work_ / "g.bmp", 120, 120);
        testrun::WriteFile(work_ / "bad.bmp", "BM");
        std::vector<std::string> line = {"--jobs", pass == 0 ? "1" : "4", "--output-dir", "."};
        line.insert(line.end(), args.begin(), args.end());
        runs[pass] = Run(line);
        left[pass] = Contents(work_);
    }
    EXPECT_EQ(runs[0].code, 1);
    EXPECT_EQ(runs[0].out, "Ready\nReady\nReady\nReady\nReady\n");
    EXPECT_EQ(runs[0].err, "pixbake: d-1.tsa: Bitmap image is not valid\npixbake: bad.bmp: Stream read error\n");
    EXPECT_EQ(runs[1].code, runs[0].code);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(left[1].size(), left[0].size());
    EXPECT_TRUE(left[1] == left[0]) << "the files left differ";
}

}  // namespace
