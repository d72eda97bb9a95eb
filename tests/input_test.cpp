// Reading the input: a file, a pipe or a device is read no further than the
// image needs, and what is read decodes just as the same bytes in memory do.
// First the loader on its own, then pixbake as a user meets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "image/bmp_reader.h"
#include "platform/errors.h"
#include "platform/file_paths.h"
#include "platform/input_file.h"
#include "tests/expect_error.h"
#include "tests/bmp_writer.h"
#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testrun::ReadFile;
using testrun::RunResult;

using testrun::FifoFeeder;

std::vector<uint32_t> AllColours(const BmpReader& bitmap) {
    std::vector<uint32_t> colours(static_cast<size_t>(bitmap.Width()) * static_cast<size_t>(bitmap.Height()));
    for (int y = 0; y < bitmap.Height(); ++y)
        bitmap.ReadRow(y, colours.data() + static_cast<size_t>(y) * static_cast<size_t>(bitmap.Width()));
    return colours;
}

// Pixel values that differ from pixel to pixel and row to row.
std::vector<uint32_t> Pattern(size_t count, uint32_t mask) {
    std::vector<uint32_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<uint32_t>(i * 0x9E3779B9u >> 5) & mask;
    return values;
}

// A picture of `width` x `height` in RLE8, every pixel a run of one: 2 bytes
// a pixel, the most the loader reads.
Bytes OnePixelRuns(int width, int height) {
    bmptest::BmpRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.bitsPerPixel = 8;
    recipe.compression = 1;
    recipe.palette = {0x0000FF, 0x00FF00, 0xFF0000, 0x563412};
    Bytes codes;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) codes.insert(codes.end(), {1, static_cast<uint8_t>((x ^ y) & 3)});
        codes.insert(codes.end(), {0, 0});
    }
    codes.insert(codes.end(), {0, 1});
    recipe.data = codes;
    return bmptest::MakeBmp(recipe);
}

}  // namespace

// Rows read top row first, then bottom row first, then from the middle out:
// every way a block of rows can be found missing.
std::vector<uint32_t> ColoursInEveryOrder(const BmpReader& bitmap) {
    std::vector<uint32_t> colours = AllColours(bitmap);
    const size_t width = static_cast<size_t>(bitmap.Width());
    std::vector<uint32_t> row(width);
    const int height = bitmap.Height();
    for (int i = 0; i < 2 * height; ++i) {
        const int y = i < height ? height - 1 - i : (height / 2 + (i % 2 == 0 ? 1 : -1) * (i - height) / 2);
        if (y < 0 || y >= height) continue;
        bitmap.ReadRow(y, row.data());
        if (!std::equal(row.begin(), row.end(), colours.begin() + static_cast<long>(static_cast<size_t>(y) * width)))
            throw std::runtime_error("row " + std::to_string(y) + " differs when read again");
    }
    return colours;
}

// One picture in every stored layout: each depth, bit fields, top-down, RLE.
std::vector<std::pair<std::string, Bytes>> EveryLayout(int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<std::pair<std::string, Bytes>> files;
    for (const uint16_t bits : std::initializer_list<uint16_t>{1, 4, 8, 16, 24, 32}) {
        for (const bool topDown : {false, true}) {
            bmptest::BmpRecipe recipe;
            recipe.width = width;
            recipe.height = topDown ? -height : height;
            recipe.bitsPerPixel = bits;
            if (bits <= 8) recipe.palette = Pattern(size_t{1} << bits, 0xFFFFFF);
            const uint32_t mask = bits == 32 ? 0xFFFFFFFF : (1u << std::min<unsigned>(bits, 24)) - 1;
            recipe.pixels = Pattern(pixels, mask);
            files.emplace_back(std::to_string(bits) + (topDown ? " bits top-down" : " bits"), bmptest::MakeBmp(recipe));
            if (bits == 16 || bits == 32) {
                recipe.compression = 3;
                recipe.masks = bits == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                          : std::vector<uint32_t>{0x3FF00000, 0x000FFC00, 0x000003FF};
                files.emplace_back(std::to_string(bits) + " bits, bit fields" + (topDown ? ", top-down" : ""),
                                   bmptest::MakeBmp(recipe));
                // An alpha mask, wholly transparent down to the last pixel
                // of the middle row.
                const uint32_t alpha = bits == 16 ? 0x8000 : 0xC0000000;
                const size_t opaque = static_cast<size_t>(height / 2 + 1) * static_cast<size_t>(width) - 1;
                recipe.headerSize = 56;
                recipe.masks.push_back(alpha);
                for (size_t i = 0; i < opaque; ++i) recipe.pixels[i] &= ~alpha;
                recipe.pixels[opaque] |= alpha;
                files.emplace_back(std::to_string(bits) + " bits, alpha" + (topDown ? ", top-down" : ""),
                                   bmptest::MakeBmp(recipe));
            }
        }
    }
    files.emplace_back("RLE8", OnePixelRuns(width, height));
    return files;
}

// Each file through a regular file and through a FIFO: a file's rows are read
// in blocks as they are asked for, a pipe is read in order, skipping what lies
// between the pieces.
TEST(InputFile, FilesAndPipesDecodeLikeMemory) {
    bmptest::BmpRecipe gap;  // over 1 MiB of rows behind a gap: more than one block
    gap.width = 800;
    gap.height = 500;
    gap.pixels = Pattern(800 * 500, 0xFFFFFF);
    gap.dataOffset = 54 + 1001;

    bmptest::BmpRecipe longHeader;  // a header of 5000 bytes, all but the first 40 skipped
    longHeader.width = 5;
    longHeader.height = 3;
    longHeader.headerSize = 5000;
    longHeader.bitsPerPixel = 4;
    longHeader.palette = {0x0000FF, 0x00FF00, 0xFF0000, 0x563412};
    longHeader.pixels = Pattern(15, 3);

    bmptest::BmpRecipe wrongOffset = longHeader;  // the data offset points at the end of the header
    wrongOffset.headerSize = 40;
    wrongOffset.dataOffset = 54;

    const std::vector<std::pair<const char*, Bytes>> files = {
        {"large, with a gap", bmptest::MakeBmp(gap)},
        {"long header", bmptest::MakeBmp(longHeader)},
        {"offset inside the table", bmptest::MakeBmp(wrongOffset)},
        {"large RLE", OnePixelRuns(1024, 600)},
        {"small RLE", OnePixelRuns(7, 3)},
    };
    const fs::path folder = fs::path(testing::TempDir()) / ("pixbake-input-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        BmpReader expected;
        expected.LoadFromMemory(bytes.data(), bytes.size());

        const fs::path file = folder / "file.bmp";
        bmptest::WriteFile(file.string(), bytes);
        BmpReader fromFile;
        ASSERT_NO_THROW(fromFile.LoadFromPathForTesting(file.string()));
        EXPECT_EQ(AllColours(fromFile), AllColours(expected));

        // Opened by its own entry in its folder, as a walk opens it.
        const InputFolder opened(folder.string());
        auto entry = std::make_unique<InputFile>();
        entry->Open(file.string(), &opened, FileEntry::Own);
        BmpReader fromEntry;
        ASSERT_NO_THROW(fromEntry.LoadFromFile(std::move(entry)));
        EXPECT_EQ(AllColours(fromEntry), AllColours(expected));

        // Bytes after the image are there to be left unread.
        Bytes padded = bytes;
        padded.resize(bytes.size() + 100000, 0xEE);
        const fs::path fifo = folder / "fifo.bmp";
        fs::remove(fifo);
        FifoFeeder feeder(fifo, padded);
        BmpReader fromPipe;
        ASSERT_NO_THROW(fromPipe.LoadFromPathForTesting(fifo.string()));
        feeder.Finish();
        EXPECT_EQ(AllColours(fromPipe), AllColours(expected));
    }
    fs::remove_all(folder);
}

// A file opened by its own entry in its folder is read with its opening, its
// length where that read stops; whatever asks beyond it reads on, and finds
// the bytes written since (as a read the system stopped short would). A
// link in the entry's place is opened as any name is; a larger file, and
// what the file is, are asked of the system.
TEST(InputFile, OwnEntryIsReadAtOnceAndReadOnWhenAskedBeyond) {
    const fs::path folder = fs::path(testing::TempDir()) / ("pixbake-entry-" + std::to_string(getpid()));
    fs::create_directories(folder);
    Bytes bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const auto write = [&](const char* name, size_t size) {
        bmptest::WriteFile((folder / name).string(), Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size)));
        return (folder / name).string();
    };
    const auto same = [&](const InputFile& file, uint64_t offset, size_t count) {
        return std::equal(file.Data(), file.Data() + count, bytes.begin() + static_cast<ptrdiff_t>(offset));
    };
    const InputFolder opened(folder.string());

    const std::string small = write("small.bin", 1000);
    InputFile file;
    file.Open(small, &opened, FileEntry::Own);
    EXPECT_TRUE(file.OpenedByOwnEntry());
    ASSERT_EQ(file.ReadSome(10, 5000), 990u);
    EXPECT_TRUE(same(file, 10, 990));
    EXPECT_TRUE(file.Holds(1000));
    EXPECT_FALSE(file.Holds(1001));
    EXPECT_EQ(file.KnownLength(), 1000u);
    EXPECT_EQ(file.Read(995, 10), 5u);
    ASSERT_TRUE(file.Facts());
    EXPECT_TRUE(file.Facts()->SameFile(LookAtPath(small)));

    file.Open(small, &opened, FileEntry::Own);
    write("small.bin", 1500);  // grown after the opening read
    ASSERT_EQ(file.Read(0, 1000), 1000u);
    EXPECT_TRUE(file.Holds(1200));
    EXPECT_EQ(file.KnownLength(), 1500u);
    ASSERT_EQ(file.Read(0, 2000), 1500u);
    EXPECT_TRUE(same(file, 0, 1500));

    file.Open(small, &opened, FileEntry::Own);
    write("small.bin", 1500);
    ASSERT_EQ(file.ReadSome(1000, 100), 100u);  // at the opening read's end
    EXPECT_TRUE(same(file, 1000, 100));

    file.Open(write("empty.bin", 0), &opened, FileEntry::Own);
    EXPECT_EQ(file.Read(0, 1), 0u);
    EXPECT_EQ(file.KnownLength(), 0u);

    file.Open(write("big.bin", bytes.size()), &opened, FileEntry::Own);
    EXPECT_EQ(file.KnownLength(), bytes.size());
    ASSERT_EQ(file.Read(70000, 100000), 100000u);
    EXPECT_TRUE(same(file, 70000, 100000));

    fs::create_symlink("small.bin", folder / "link.bin");
    file.Open((folder / "link.bin").string(), &opened, FileEntry::Own);
    EXPECT_FALSE(file.OpenedByOwnEntry());
    EXPECT_EQ(file.KnownLength(), 1500u);

    const std::string missing = (folder / "missing.bin").string();
    EXPECT_EQ(ErrorOf([&] { file.Open(missing, &opened, FileEntry::Own); }), "EFOpenError: Cannot open file " + missing);
    file.Close();
    fs::remove_all(folder);
}

// Blocks hold whole rows, as many as fit, and a row longer than a block is read
// a block at a time from the piece asked for on: blocks of 1 byte and of 100
// bytes (rows longer than that), of 1000 bytes (rows that do not divide them,
// a few rows each, the last block short) and of the usual size (the whole
// image). Rows are asked for whole and in pieces. RLE codes come in blocks of at least the
// longest code, so its chunks start and end inside blocks, read backward.
TEST(InputFile, FileRowsInBlocksOfAnySizeDecodeLikeMemory) {
    const fs::path folder = fs::path(testing::TempDir()) / ("pixbake-blocks-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "file.bmp";
    for (const auto& [name, bytes] : EveryLayout(37, 150)) {
        SCOPED_TRACE(name);
        BmpReader expected;
        expected.LoadFromMemory(bytes.data(), bytes.size());
        bmptest::WriteFile(file.string(), bytes);
        for (const size_t blockBytes : {size_t{1}, size_t{100}, size_t{1000}, BmpReader::kBlockBytes}) {
            SCOPED_TRACE(blockBytes);
            BmpReader fromFile;
            ASSERT_NO_THROW(fromFile.LoadFromPathForTesting(file.string(), blockBytes));
            const std::vector<uint32_t> colours = AllColours(expected);
            EXPECT_EQ(ColoursInEveryOrder(fromFile), colours);
            // Rows in pieces, as the converter takes wide rows.
            for (const size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}}) {
                std::vector<uint32_t> pieces(colours.size());
                const size_t width = static_cast<size_t>(fromFile.Width());
                for (int y = 0; y < fromFile.Height(); ++y)
                    for (size_t from = 0; from < width; from += piece)
                        fromFile.ReadRow(y, from, std::min(piece, width - from),
                                         pieces.data() + static_cast<size_t>(y) * width + from);
                EXPECT_EQ(pieces, colours) << "pieces of " << piece;
            }
        }
    }
    fs::remove_all(folder);
}

// A file cut short after it has loaded, to nothing or to its headers: the rows
// at hand are read, the first block that cannot be read whole is "Stream read
// error", in every layout. (The pictures are large enough, 64 KiB and more,
// to be read piece by piece: a smaller file is read whole at once.)
TEST(InputFile, FileThatShrinksWhileItsRowsAreReadIsAReadError) {
    const fs::path folder = fs::path(testing::TempDir()) / ("pixbake-shrink-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "file.bmp";
    for (const auto& [name, bytes] : EveryLayout(600, 900)) {
        SCOPED_TRACE(name);
        ASSERT_GT(bytes.size(), 65536u);
        for (const off_t keep : {0, 100}) {
            bmptest::WriteFile(file.string(), bytes);
            BmpReader bitmap;
            bitmap.LoadFromPathForTesting(file.string(), 1000);
            ASSERT_EQ(truncate(file.c_str(), keep), 0);
            std::vector<uint32_t> row(600);
            EXPECT_EQ(ErrorOf([&] {
                          for (int y = 0; y < bitmap.Height(); ++y) bitmap.ReadRow(y, row.data());
                      }),
                      std::string("EReadError: ") + kMsgStreamRead);
        }
    }
    fs::remove_all(folder);
}

// A piece that the reader asks for while it is still being read ahead is
// read by both threads, each taking chunks of it in turn; whichever chunks
// each took, the piece holds the file's bytes. The piece is asked for as soon
// as it is hinted, and again until both threads have had a share (the first
// time, almost always). A hint that is not followed leaves the next piece to
// be read as usual.
TEST(InputFile, PieceReadAheadAndAskedForIsSharedByBothThreads) {
    const fs::path folder = fs::path(testing::TempDir()) / ("pixbake-ahead-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / "file.bin";
    constexpr size_t kPiece = (size_t{4} << 20) + 12345;  // many chunks, the last one short
    Bytes bytes(2 * kPiece + 100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    bmptest::WriteFile(path.string(), bytes);
    const auto expectPiece = [&](InputFile& file, uint64_t offset) {
        ASSERT_EQ(file.Read(offset, kPiece), kPiece);
        EXPECT_TRUE(std::equal(file.Data(), file.Data() + kPiece, bytes.begin() + static_cast<ptrdiff_t>(offset)));
    };

    InputFile file;
    file.Open(path.string());
    for (int i = 0; i < 200 && (i < 4 || file.PiecesShared() == 0); ++i) {
        const uint64_t offset = (i % 2 == 0 ? 0 : kPiece) + static_cast<uint64_t>(i % 7);
        file.ReadAhead(offset, kPiece);
        SCOPED_TRACE(i);
        expectPiece(file, offset);
    }
    EXPECT_GT(file.PiecesShared(), 0u);

    file.ReadAhead(kPiece, kPiece);
    expectPiece(file, 3);
    expectPiece(file, kPiece);
    file.Close();
    fs::remove_all(folder);
}

// A file that cannot be opened for want of a descriptor is told with the
// system's reason after the usual text; it says nothing about the file.
TEST(InputFile, NoDescriptorLeftIsToldWithItsReason) {
#ifdef PIXBAKE_SANITIZED
    // UBSan checks a call's object through a pipe, which needs descriptors.
    GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
    const fs::path folder = fs::path(testing::TempDir()) / ("pixbake-nofile-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string file = (folder / "a.bmp").string();
    testrun::WriteSolidBitmap(file, 2, 2, 0x123456);
    // The limit at the lowest free number: the next file is refused.
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string error = ErrorOf([&] { BmpReader().LoadFromPathForTesting(file, 1000); });
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(error, "EFOpenError: Cannot open file " + file + " (Too many open files)");
    fs::remove_all(folder);
}

// --------------------------------------------------------------- pixbake --

class InputTest : public testrun::FolderTest {
protected:
    InputTest() : FolderTest("pixbake-input") {}

    // Runs pixbake in the work folder; outside the sanitizer build under an
    // address-space limit, so that an input read whole fails at once instead
    // of filling the memory.
    RunResult Pixbake(const std::vector<std::string>& args, rlim_t limit = rlim_t{256} << 20) {
        testrun::Launch launch;
        launch.argv = {PIXBAKE_BINARY};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.folder = work_;
#ifndef PIXBAKE_SANITIZED
        launch.addressSpaceLimit = limit;
#else
        (void)limit;
#endif
        return testrun::RunProgram(launch);
    }
};

TEST_F(InputTest, EndlessDeviceIsNotABitmap) {
    if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero here";
    fs::create_symlink("/dev/zero", work_ / "zero.bmp");
    RunResult run = Pixbake({"zero.bmp"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: zero.bmp: Bitmap image is not valid\n");
    run = Pixbake({"/dev/zero"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: /dev/zero: Bitmap image is not valid\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "zero.tsa")));
}

TEST_F(InputTest, PipeIsReadNoFurtherThanTheImageNeeds) {
    const Bytes image = bmptest::MakeColourBmp(40, 30, Pattern(40 * 30, 0xFFFFFF));
    bmptest::WriteFile((work_ / "file.bmp").string(), image);
    Bytes padded = image;
    padded.resize(image.size() + (size_t{4} << 20), 0);
    FifoFeeder feeder(work_ / "pipe.bmp", padded);
    const RunResult run = Pixbake({"pipe.bmp", "file.bmp"});
    const size_t written = feeder.Finish();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadFile(work_ / "pipe.tsa"), ReadFile(work_ / "file.tsa"));
    // What pixbake left unread stays with the writer, but for the pipe's buffer.
    EXPECT_LT(written, padded.size());
}

TEST_F(InputTest, FilePaddedToGigabytesConvertsUnderAMemoryLimit) {
#ifdef PIXBAKE_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    const Bytes image = bmptest::MakeColourBmp(4, 4, Pattern(16, 0xFFFFFF));
    bmptest::WriteFile((work_ / "small.bmp").string(), image);
    bmptest::WriteFile((work_ / "huge.bmp").string(), image);
    // Sparse: the padding takes no room on the disk.
    std::error_code error;
    fs::resize_file(work_ / "huge.bmp", uintmax_t{5} << 30, error);
    if (error) GTEST_SKIP() << "no sparse files here: " << error.message();
    const RunResult run = Pixbake({"huge.bmp", "small.bmp"}, rlim_t{512} << 20);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Ready\nReady\n");
    EXPECT_EQ(ReadFile(work_ / "huge.tsa"), ReadFile(work_ / "small.tsa"));
}
