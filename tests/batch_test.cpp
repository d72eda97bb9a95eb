// Batches as a user meets them: several files converted at once must print,
// leave and end exactly as one after another (--jobs 1), and --keep-going,
// --output-dir and the signals that end a run with several packets in
// flight. Each test runs the built binary in a folder of its own.
#include <gtest/gtest.h>

#include "tests/bmp_writer.h"
#include "tests/command_line_cases.h"
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clicases::BatchCase;
using testrun::Clock;
using testrun::RunResult;

std::string Describe(const std::vector<std::string>& args) {
    std::string text = "pixbake";
    for (const auto& arg : args) text += " '" + arg + "'";
    return text;
}

std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// Every entry below the folder by relative path, with its content: a link as
// the text it holds, a folder as "".
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink())
            contents[name] = "link to " + fs::read_symlink(entry.path()).string();
        else
            contents[name] = entry.is_regular_file() ? testrun::ReadFile(entry.path()) : "";
    }
    return contents;
}

// The entries that a run added, changed or removed.
std::set<std::string> Changed(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
    std::set<std::string> changed;
    for (const auto& [name, content] : after)
        if (!before.count(name) || before.at(name) != content) changed.insert(name);
    for (const auto& [name, content] : before)
        if (!after.count(name)) changed.insert(name);
    return changed;
}

// Everything a run shows and leaves.
struct Outcome {
    RunResult run;
    std::map<std::string, std::string> contents;
};

class BatchTest : public testrun::FolderTest {
protected:
    BatchTest() : FolderTest("pixbake-batch") {}

    RunResult Run(const std::vector<std::string>& args, rlim_t addressSpaceLimit = RLIM_INFINITY) {
        testrun::Launch launch;
        launch.argv = {PIXBAKE_BINARY};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.folder = work_;
        launch.addressSpaceLimit = addressSpaceLimit;
        return testrun::RunProgram(launch);
    }

    // The batch folder of the shared cases, and beside it what only Linux
    // has: a second picture whose packet is g1.tsa (g1.BMP), links to an
    // input (link.bmp), to a packet not made yet (lnk.tsa) and to a device
    // (dev.tsa), and a FIFO.
    void MakeFolder() {
        fs::remove_all(work_);
        fs::create_directory(work_);
        clicases::MakeBatchFolder(work_);
        testrun::WriteSolidBitmap(work_ / "g1.BMP", 2, 7, 0x0F0F0F);
        fs::create_symlink("x.tsa", work_ / "link.bmp");
        testrun::WriteSolidBitmap(work_ / "lnk.bmp", 3, 3, 0x00FFFF);
        fs::create_symlink("g2.tsa", work_ / "lnk.tsa");
        testrun::WriteSolidBitmap(work_ / "dev.bmp", 3, 1, 0x777777);
        fs::create_symlink("/dev/null", work_ / "dev.tsa");
    }

    // Runs the batch in a fresh folder with --jobs N.
    Outcome RunBatch(int jobs, const std::vector<std::string>& args) {
        MakeFolder();
        std::vector<std::string> line{"--jobs", std::to_string(jobs)};
        line.insert(line.end(), args.begin(), args.end());
        Outcome outcome;
        outcome.run = Run(line);
        outcome.contents = Contents(work_);
        return outcome;
    }

    // The case with one job and with four: the same in every respect, and as
    // the case says.
    void ExpectLikeOneAtATime(const BatchCase& c) {
        SCOPED_TRACE(Describe(c.args));
        MakeFolder();
        const auto before = Contents(work_);
        const Outcome one = RunBatch(1, c.args);
        const Outcome four = RunBatch(4, c.args);
        EXPECT_TRUE(one.run.exited && four.run.exited);
        EXPECT_EQ(four.run.code, one.run.code);
        EXPECT_EQ(four.run.out, one.run.out);
        EXPECT_EQ(four.run.err, one.run.err);
        EXPECT_TRUE(four.contents == one.contents) << "the files left differ";
        EXPECT_EQ(one.run.code, c.code);
        EXPECT_EQ(one.run.out, Repeat("Ready\n", c.ready));
        EXPECT_EQ(one.run.err, c.err);
        EXPECT_EQ(Changed(before, one.contents), c.changed);
    }
};

// ------------------------------------------------ as one after another --

TEST_F(BatchTest, SharedBatchesEndAsOneAtATime) {
    for (const BatchCase& c : clicases::kBatchCases) ExpectLikeOneAtATime(c);
}

TEST_F(BatchTest, LinksDevicesAndNamesEndAsOneAtATime) {
    const BatchCase cases[] = {
        // An input that links to a packet an earlier file replaces.
        {{"big.bmp", "x.bmp", "link.bmp", "g1.bmp"},
         1, 2, "pixbake: link.bmp: Bitmap image is not valid\n", {"big.tsa", "x.tsa"}},
        // Two inputs whose packets share a name, and a link to a packet that
        // an earlier file makes: the later packet stays.
        {{"-n", "g1.bmp", "1", "big.bmp", "2", "g1.BMP", "3"}, 0, 0, "", {"big.tsa", "g1.tsa"}},
        {{"big.bmp", "g2.bmp", "lnk.bmp", "g1.bmp"}, 0, 4, "", {"big.tsa", "g2.tsa", "g1.tsa"}},
        // A device as input and as packet: each at its turn, alone.
        {{"big.bmp", "/dev/zero", "g1.bmp"}, 1, 1, "pixbake: /dev/zero: Bitmap image is not valid\n", {"big.tsa"}},
        {{"big.bmp", "dev.bmp", "g1.bmp"}, 0, 3, "", {"big.tsa", "g1.tsa"}},
        // An output folder that is not there fails each file in its turn.
        {{"--output-dir", "nowhere", "g1.bmp", "g2.bmp"}, 1, 0, "pixbake: Cannot create file nowhere/g1.tsa\n", {}},
        {{"--keep-going", "--output-dir", "nowhere", "big.bmp", "g1.bmp"},
         1, 0, "pixbake: Cannot create file nowhere/big.tsa\npixbake: Cannot create file nowhere/g1.tsa\n", {}},
        {{"--output-dir", "g1.bmp", "g2.bmp"}, 1, 0, "pixbake: Cannot create file g1.bmp/g2.tsa\n", {}},
        // The folder written as it comes: with or without a last "/", absolute.
        {{"--output-dir", "out/", "-i", "3", "sub/g1.bmp", "x.tsa"}, 0, 2, "", {"out/g1.tsa", "out/x.tsa"}},
        {{"--output-dir", "./out//", "x.bmp", "g1.bmp"}, 0, 2, "", {"out/x.tsa", "out/g1.tsa"}},
        // An input already named like its packet: refused in place, converted
        // into the folder.
        {{"x.tsa", "big.bmp"}, 1, 0, "pixbake: x.tsa would be replaced by its own packet\n", {}},
        {{"--keep-going", "x.tsa", "big.bmp"}, 1, 1, "pixbake: x.tsa would be replaced by its own packet\n", {"big.tsa"}},
    };
    for (const BatchCase& c : cases) ExpectLikeOneAtATime(c);
}

TEST_F(BatchTest, OutputDirTakesAnAbsoluteFolder) {
    MakeFolder();
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    const RunResult run = Run({"--output-dir", elsewhere.string(), "-n", "sub/g1.bmp", "9", "big.bmp", "-1"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testrun::Listing(elsewhere), (std::set<std::string>{"g1.tsa", "big.tsa"}));
    EXPECT_EQ(testrun::PacketNumber(elsewhere / "g1.tsa"), 9);
    EXPECT_EQ(testrun::PacketNumber(elsewhere / "big.tsa"), -1);
}

// "f<index><extension>", built up in steps (GCC 12 warns wrongly about the
// chain of + that says the same).
std::string Numbered(int index, const char* extension) {
    std::string name = "f";
    name += std::to_string(index);
    name += extension;
    return name;
}

// A long batch: packets, numbers and the lines in order whatever the mix of
// sizes, with the default number of jobs.
TEST_F(BatchTest, ManyFilesInOrder) {
    std::vector<std::string> args{"-i", "100"};
    for (int i = 0; i < 60; ++i) {
        testrun::WriteSolidBitmap(work_ / Numbered(i, ".bmp"), 1 + (i * 37) % 300, 1 + (i * 11) % 50,
                                  0x010203u * static_cast<uint32_t>(i));
        args.push_back(Numbered(i, ".bmp"));
    }
    const RunResult run = Run(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Repeat("Ready\n", 60));
    EXPECT_EQ(run.err, "");
    for (int i = 0; i < 60; ++i) EXPECT_EQ(testrun::PacketNumber(work_ / Numbered(i, ".tsa")), 100 + i);
}

// Under a low limit of open files, a long batch holds no more files open
// than the limit leaves (fewer packets wait for their turn, fewer
// conversions run at once) and converts every file, the packets there
// before (compared with the new ones) or not.
TEST_F(BatchTest, ManyFilesUnderALowOpenFileLimit) {
    std::vector<std::string> args{"--jobs", "16", "-i", "0"};
    for (int i = 0; i < 200; ++i) {
        testrun::WriteSolidBitmap(work_ / Numbered(i, ".bmp"), 3, 2, 0x010203u * static_cast<uint32_t>(i));
        args.push_back(Numbered(i, ".bmp"));
    }
    for (const rlim_t limit : {64, 64, 8}) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " files open");
        testrun::Launch launch;
        launch.argv = {PIXBAKE_BINARY};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.folder = work_;
        launch.openFileLimit = limit;
        const RunResult run = testrun::RunProgram(launch);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, Repeat("Ready\n", 200));
        EXPECT_EQ(run.err, "");
        for (int i = 0; i < 200; ++i) EXPECT_EQ(testrun::PacketNumber(work_ / Numbered(i, ".tsa")), i);
    }
}

// ------------------------------------------------------------ out of memory --

class BatchMemoryTest : public BatchTest {
protected:
    void SetUp() override {
#ifdef PIXBAKE_SANITIZED
        GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
        BatchTest::SetUp();
    }
};

// A picture read through a pipe is held whole: 8192 x 4096 pixels of 24 bits
// do not fit under the limit. Without --keep-going the run ends there as
// every failed allocation ends it, with any number of jobs; with it, the
// file gets its line and the run goes on, ending with status 3.
TEST_F(BatchMemoryTest, OutOfMemoryEndsTheRunOrWithKeepGoingGoesOn) {
    bmptest::BmpRecipe recipe;
    recipe.width = 8192;
    recipe.height = 4096;
    recipe.data = std::vector<uint8_t>(size_t{8192} * 3 * 4096, 0x5A);
    const std::vector<uint8_t> bytes = bmptest::MakeBmp(recipe);
    testrun::WriteSolidBitmap(work_ / "a.bmp", 2, 2, 0x00FF00);
    testrun::WriteSolidBitmap(work_ / "b.bmp", 3, 2, 0x0000FF);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
        std::set<std::string> packets;
    };
    const Case cases[] = {
        {{"--jobs", "1", "a.bmp", "big.bmp", "b.bmp"}, 3, "Ready\n", "\r\nAbnormal program termination\r\n", {"a.tsa"}},
        {{"--jobs", "4", "a.bmp", "big.bmp", "b.bmp"}, 3, "Ready\n", "\r\nAbnormal program termination\r\n", {"a.tsa"}},
        {{"--jobs", "4", "--keep-going", "a.bmp", "big.bmp", "missing.bmp", "b.bmp"},
         3,
         "Ready\nReady\n",
         "pixbake: big.bmp: Out of memory\npixbake: Cannot open file missing.bmp\n",
         {"a.tsa", "b.tsa"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        testrun::RemovePackets(work_);
        fs::remove(work_ / "big.bmp");
        testrun::FifoFeeder feeder(work_ / "big.bmp", bytes);
        std::set<std::string> expected = testrun::Listing(work_);
        expected.insert(c.packets.begin(), c.packets.end());
        const RunResult run = Run(c.args, rlim_t{64} << 20);
        feeder.Finish();
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(testrun::Listing(work_), expected);
    }
}

// An 8-bit RGB + alpha PNG of one colour (0xAABBGGRR), `side` pixels square
// and interlaced, so that it is decoded whole as it loads: 4 bytes a pixel.
// Its image data is stored without compression.
std::string InterlacedPng(uint32_t side, uint32_t colour) {
    const auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        uint32_t crc = 0xFFFFFFFF;
        for (unsigned char byte : type + data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
        }
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(~crc);
    };
    std::string pixel;
    for (int shift : {0, 8, 16, 24}) pixel += static_cast<char>(colour >> shift);
    // The seven passes of Adam7: first column and row, and the steps between.
    const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::string rows;
    for (const auto& [x0, y0, dx, dy] : passes) {
        const uint32_t width = side > x0 ? (side - x0 + dx - 1) / dx : 0;
        const uint32_t height = side > y0 ? (side - y0 + dy - 1) / dy : 0;
        std::string row(1, '\0');  // filter: none
        for (uint32_t x = 0; x < width; ++x) row += pixel;
        for (uint32_t y = 0; width > 0 && y < height; ++y) rows += row;
    }
    std::string zlib = "\x78\x01";
    for (size_t at = 0; at < rows.size(); at += 65535) {
        const auto length = static_cast<uint16_t>(std::min<size_t>(65535, rows.size() - at));
        zlib += static_cast<char>(at + length == rows.size() ? 1 : 0);  // the last block?
        for (uint16_t half : {length, static_cast<uint16_t>(~length)}) {
            zlib += static_cast<char>(half);
            zlib += static_cast<char>(half >> 8);
        }
        zlib.append(rows, at, length);
    }
    uint32_t a = 1, b = 0;  // Adler-32
    for (unsigned char byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    zlib += be32(b << 16 | a);
    return std::string("\x89PNG\r\n\x1A\n", 8) +
           chunk("IHDR", be32(side) + be32(side) + std::string("\x08\x06\x00\x00\x01", 5)) + chunk("IDAT", zlib) +
           chunk("IEND", "");
}

// Conversions that run out of memory beside others run again alone at their
// turn: four interlaced PNGs, each decoded whole (16 MiB), convert under a
// limit that holds one of them at a time but not four, also where the limit
// leaves no room for the stacks of the worker threads beside the one
// conversion.
TEST_F(BatchMemoryTest, ConversionThatRanOutBesideOthersRunsAgainAlone) {
    testrun::WriteFile(work_ / "p0.png", InterlacedPng(2048, 0xFF336699));
    for (const char* name : {"p1.png", "p2.png", "p3.png"}) fs::create_hard_link(work_ / "p0.png", work_ / name);
    std::map<std::string, std::string> alone;
    for (const rlim_t mib : {64, 28}) {
        for (const char* jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::to_string(mib) + " MiB, --jobs " + jobs);
            testrun::RemovePackets(work_);
            const RunResult run = Run({"--jobs", jobs, "p0.png", "p1.png", "p2.png", "p3.png"}, mib << 20);
            EXPECT_EQ(run.code, 0);
            EXPECT_EQ(run.out, Repeat("Ready\n", 4));
            EXPECT_EQ(run.err, "");
            if (alone.empty()) alone = Contents(work_);
            EXPECT_TRUE(Contents(work_) == alone) << "the packets differ";
        }
    }
}

// ------------------------------------------------------------------ signals --

// SIGINT or SIGTERM while several packets are in flight (the first, large
// one still converting, the small ones after it finished and waiting for
// their turn) ends the run as usual and takes every temporary file with it.
// The signal is sent once all four temporary files have appeared; a run that
// had its first packet in place by then is tried again.
TEST_F(BatchTest, SignalWithSeveralPacketsInFlightLeavesNoTemporaryFile) {
    std::vector<uint32_t> noise(2048 * 2048);
    uint32_t state = 1;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    bmptest::WriteFile((work_ / "big.bmp").string(), bmptest::MakeColourBmp(2048, 2048, noise));
    for (const char* name : {"s1.bmp", "s2.bmp", "s3.bmp"}) testrun::WriteSolidBitmap(work_ / name, 4, 4, 0x102030);
    const std::set<std::string> before = testrun::Listing(work_);

    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            testrun::RemovePackets(work_);
            const int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);
            const pid_t pid = testrun::StartChild(
                {PIXBAKE_BINARY, "--jobs", "4", "big.bmp", "s1.bmp", "s2.bmp", "s3.bmp"}, work_, [] {
                    const int null = open("/dev/null", O_RDWR);
                    return null >= 0 && dup2(null, 0) >= 0 && dup2(null, 1) >= 0 && dup2(null, 2) >= 0;
                });
            ASSERT_GT(pid, 0);
            int temporary = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (temporary < 4 && Clock::now() < deadline) {
                pollfd ready = {watch, POLLIN, 0};
                if (poll(&ready, 1, 1000) != 1) continue;
                alignas(struct inotify_event) char events[4096];
                const ssize_t got = read(watch, events, sizeof events);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                    if (event->len != 0 && std::string(event->name).starts_with(".pixbake-")) ++temporary;
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
            close(watch);
            ASSERT_EQ(temporary, 4) << "not every file got a temporary file";
            kill(pid, sig);
            testrun::ExitState ended = testrun::WaitUntil(pid, Clock::now() + testrun::kSafetyTimeout);
            if (!ended.ended) ended = testrun::KillAndReap(pid);
            if (ended.exited) continue;  // the run beat the signal
            caught = true;
            EXPECT_EQ(ended.code, sig);
            // No temporary file; no packet either, or those that were in place.
            std::set<std::string> after = testrun::Listing(work_);
            for (const char* packet : {"big.tsa", "s1.tsa", "s2.tsa", "s3.tsa"}) after.erase(packet);
            EXPECT_EQ(after, before);
            if (fs::exists(work_ / "big.tsa")) {
                EXPECT_EQ(fs::file_size(work_ / "big.tsa"), 24 + 2 * noise.size());
            }
        }
        EXPECT_TRUE(caught) << "every run finished before the signal arrived";
    }
}

}  // namespace
