// One file in, one packet out: the colour rule, the choice of form, and what
// a failure leaves on disk.
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "image/bmp_reader.h"
#include "image/colour_image.h"
#include "packet/packet.h"
#include "packet/pixel_words.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "tests/bmp_writer.h"
#include "tests/convert_file.h"
#include "tests/expect_error.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ConvertBitmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pixbake-convert-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Converts a picture and returns the packet's bytes.
    std::vector<uint8_t> Convert(int32_t width, int32_t height, const std::vector<uint32_t>& colours,
                                 int32_t number = 0) {
        bmptest::WriteFile(Path("in.bmp"), bmptest::MakeColourBmp(width, height, colours));
        ConvertBitmap(Path("in.bmp"), Path("in.tsa"), number);
        return ReadAll(Path("in.tsa"));
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

const std::vector<uint8_t> kMagic = {'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e',
                                     't', 'A', 'r', 'c', 'h', 'i', 'v', 'e'};

std::vector<uint8_t> Packet(std::vector<uint8_t> tail) {
    std::vector<uint8_t> bytes = kMagic;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// 1024 x 1024 pixel words whose token stream is 253 * literals + 3 * runs
// bytes: literals of 126 words with no two neighbours alike, then runs of 2
// or 3 words to the end. Two such streams end right at the boundary of the
// forms, about 2 MiB of tokens in, long after the first have gone out.
constexpr size_t kBigSide = 1024, kBigPixels = kBigSide * kBigSide;

std::vector<uint16_t> WordsOfStream(size_t literals, size_t runs) {
    std::vector<uint16_t> words;
    for (size_t i = 0; i < 126 * literals; ++i) words.push_back(static_cast<uint16_t>(1 + 2 * (i % 30000)));
    const size_t rest = kBigPixels - words.size();
    EXPECT_TRUE(2 * runs <= rest && rest <= 3 * runs);
    for (size_t run = 0; run < runs; ++run)
        words.insert(words.end(), run < rest - 2 * runs ? 3 : 2, static_cast<uint16_t>(2 * (run % 2)));
    return words;
}

std::vector<uint32_t> ColoursOf(const std::vector<uint16_t>& words) {
    std::vector<uint32_t> colours;
    for (uint16_t word : words) colours.push_back(ToColour(word));
    return colours;
}

// The tokens of the compressed form: 2 * 1024 * 1024 - 9 bytes, strictly
// smaller than raw; and one byte more, a tie, which raw wins.
const std::vector<uint16_t>& CompressedAtTheBoundary() {
    static const std::vector<uint16_t> words = WordsOfStream(8192, 8189);
    return words;
}
const std::vector<uint16_t>& RawAtTheBoundary() {
    static const std::vector<uint16_t> words = WordsOfStream(8193, 8105);
    return words;
}

// The smaller form is written, and the raw one on a tie.
TEST_F(ConvertBitmapTest, WritesTheSmallerForm) {
    const uint32_t red = Rgb(255, 0, 0), blue = Rgb(0, 0, 255);
    EXPECT_EQ(Convert(6, 1, std::vector<uint32_t>(6, red), 1),
              Packet({1, 0, 0, 0, 6, 1, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0x00, 0xF8}));
    EXPECT_EQ(Convert(5, 1, std::vector<uint32_t>(5, red)),
              Packet({0, 0, 0, 0, 5, 1, 0x08, 0, 0, 0xF8, 0, 0xF8, 0, 0xF8, 0, 0xF8, 0, 0xF8}));
    EXPECT_EQ(Convert(2, 3, std::vector<uint32_t>(6, red)).size(), 35u);
    EXPECT_EQ(Convert(1, 1, {red}, -1), Packet({0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x08, 0, 0, 0xF8}));

    // 7 x 1, six equal and one different: 38 bytes either way, so raw.
    std::vector<uint32_t> tie(6, red);
    tie.push_back(blue);
    std::vector<uint8_t> packet = Convert(7, 1, tie);
    ASSERT_EQ(packet.size(), 38u);
    EXPECT_EQ(packet[22], 0x08);
}

// The packet made in a buffer is the packet the file gets, in either form.
TEST_F(ConvertBitmapTest, EncodePacketGivesTheBytesOfTheFile) {
    std::vector<uint32_t> noise(40 * 30);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint32_t>(i * 2654435761u);
    const std::vector<std::vector<uint32_t>> pictures = {std::vector<uint32_t>(40 * 30, Rgb(255, 0, 255)), noise};
    std::vector<PacketForm> forms;
    for (const auto& picture : pictures) {
        const std::vector<uint8_t> file = Convert(40, 30, picture, 9);
        const std::vector<uint8_t> bmp = bmptest::MakeColourBmp(40, 30, picture);
        BmpReader bitmap;
        bitmap.LoadFromMemory(bmp.data(), bmp.size());
        ByteBuffer bytes;
        bytes.Write("before", 6);  // the packet is appended
        forms.push_back(EncodePacket(bitmap, 9, bytes));
        EXPECT_EQ(std::vector<uint8_t>(bytes.Memory() + 6, bytes.Memory() + bytes.Size()), file);
    }
    EXPECT_EQ(forms, (std::vector<PacketForm>{PacketForm::Compressed, PacketForm::Raw}));
}

// The choice at the boundary, made after megabytes of tokens went out: one
// byte less than raw is compressed; a tie starts over and writes the raw
// form, exactly as long as it should be, with nothing of the tokens left.
// The buffer gets the same bytes as the file.
TEST_F(ConvertBitmapTest, FormIsChosenAtTheBoundaryLateInABigImage) {
    struct Case {
        const char* name;
        const std::vector<uint16_t>& words;
        size_t tokens;
        PacketForm form;
        size_t size;
    };
    const Case cases[] = {
        {"compressed", CompressedAtTheBoundary(), 2 * kBigPixels - 9, PacketForm::Compressed, 2 * kBigPixels + 23},
        {"raw", RawAtTheBoundary(), 2 * kBigPixels - 8, PacketForm::Raw, 2 * kBigPixels + 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MeasureRuns(c.words.data(), c.words.size()), c.tokens);
        const std::vector<uint8_t> file = Convert(kBigSide, kBigSide, ColoursOf(c.words), 4);
        ASSERT_EQ(file.size(), c.size);
        const DecodedPacket read = ReadPacket(file.data(), file.size());
        EXPECT_EQ(read.form, c.form);
        EXPECT_EQ(read.words, c.words);
        EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"in.bmp", "in.tsa"}));

        BmpReader bitmap;
        bitmap.LoadFromPathForTesting(Path("in.bmp"));
        ByteBuffer bytes;
        bytes.Write("before", 6);
        EXPECT_EQ(EncodePacket(bitmap, 4, bytes), c.form);
        ASSERT_EQ(bytes.Size(), 6 + file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes.Memory() + 6));
    }
}

// A FIFO cannot take bytes back: it gets the packet of either form once the
// form is known, the same bytes a file gets.
TEST_F(ConvertBitmapTest, FifoGetsThePacketInEitherForm) {
    std::vector<uint32_t> noise(40 * 30);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint32_t>(i * 2654435761u);
    const std::vector<std::vector<uint32_t>> pictures = {std::vector<uint32_t>(40 * 30, Rgb(0, 0, 255)), noise};
    ASSERT_EQ(mkfifo(Path("fifo.tsa").c_str(), 0644), 0);
    for (const auto& picture : pictures) {
        const std::vector<uint8_t> file = Convert(40, 30, picture, 2);
        ASSERT_LT(file.size(), 4096u);  // the pipe holds it all: no reader thread needed
        const int reader = open(Path("fifo.tsa").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ConvertBitmap(Path("in.bmp"), Path("fifo.tsa"), 2);
        std::vector<uint8_t> got(8192);
        const ssize_t size = read(reader, got.data(), got.size());
        got.resize(size > 0 ? static_cast<size_t>(size) : 0);
        EXPECT_EQ(got, file);

        AtomicFileWriter writer(Path("fifo.tsa"));
        EXPECT_FALSE(writer.CanStartOver());
        close(reader);
    }
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"fifo.tsa", "in.bmp", "in.tsa"}));
}

// Starting over empties the temporary file: the packet is what came after.
TEST_F(ConvertBitmapTest, StartingOverLeavesOnlyWhatCameAfter) {
    AtomicFileWriter writer(Path("a.tsa"));
    ASSERT_TRUE(writer.CanStartOver());
    writer.Write("a first, longer attempt", 23);
    writer.StartOver();
    writer.Write("short", 5);
    writer.Commit();
    const std::vector<uint8_t> expected = {'s', 'h', 'o', 'r', 't'};
    EXPECT_EQ(ReadAll(Path("a.tsa")), expected);
}

TEST_F(ConvertBitmapTest, EmptyFileGivesAnEmptyRawPacket) {
    bmptest::WriteFile(Path("empty.bmp"), {});
    ConvertBitmap(Path("empty.bmp"), Path("empty.tsa"), 3);
    EXPECT_EQ(ReadAll(Path("empty.tsa")), Packet({3, 0, 0, 0, 0, 0, 0x08, 0}));
}

// The header keeps the size's low bytes; the body still holds every pixel,
// runs going on across row ends.
TEST_F(ConvertBitmapTest, LargeSizesWrapInTheHeaderOnly) {
    std::vector<uint8_t> packet = Convert(300, 256, std::vector<uint32_t>(300 * 256, Rgb(0, 255, 0)));
    DecodedPacket read = ReadPacket(packet.data(), packet.size());
    EXPECT_EQ(read.widthByte, 44);
    EXPECT_EQ(read.heightByte, 0);
    EXPECT_EQ(read.form, PacketForm::Compressed);
    EXPECT_EQ(read.words, std::vector<uint16_t>(300 * 256, 0x07E0));
}

// A noisy picture is written raw; its body, made again row by row in blocks,
// holds every word in order.
TEST_F(ConvertBitmapTest, LargeRawBodyIsWhole) {
    std::vector<uint32_t> noise(700 * 300);
    uint32_t state = 5;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    std::vector<uint8_t> packet = Convert(700, 300, noise);
    DecodedPacket read = ReadPacket(packet.data(), packet.size());
    ASSERT_EQ(read.form, PacketForm::Raw);
    ASSERT_EQ(read.words.size(), noise.size());
    for (size_t i = 0; i < noise.size(); ++i) ASSERT_EQ(read.words[i], ToStoredWord(noise[i])) << "pixel " << i;
}

// Rows wider than the converter's pieces, in every layout: the packet holds
// the words of whole rows, and a row read in pieces at any offset is the
// whole row cut up.
TEST_F(ConvertBitmapTest, WideRowsAreTakenInPieces) {
    const int32_t width = 3 * 8192 + 37;
    uint32_t state = 11;
    auto next = [&] { return (state = state * 1664525 + 1013904223) >> 8; };
    auto recipe = [&](uint16_t bits, uint32_t compression) {
        bmptest::BmpRecipe r;
        r.width = width;
        r.height = 2;
        r.bitsPerPixel = bits;
        r.compression = compression;
        if (bits <= 8)
            for (int i = 0; i < (1 << bits); ++i) r.palette.push_back(next() & 0xFFFFFF);
        for (int i = 0; i < 2 * width; ++i) r.pixels.push_back(bits <= 8 ? next() % (1u << bits) : next() & 0xFFFFFF);
        if (compression == 3) r.masks = {0xF800, 0x07E0, 0x001F};
        return r;
    };
    // RLE8: a literal of 255, a delta that skips 5000 pixels, runs to the row end.
    bmptest::BmpRecipe rle = recipe(8, 1);
    std::vector<uint8_t> codes = {0, 255};
    for (int i = 0; i < 256; ++i) codes.push_back(static_cast<uint8_t>(next()));
    codes.insert(codes.end(), {0, 2, 250, 0});
    for (int x = 255 + 250; x < width; x += 200) codes.insert(codes.end(), {static_cast<uint8_t>(std::min(200, width - x)), 7});
    codes.insert(codes.end(), {0, 1});
    rle.data = codes;

    const std::vector<std::pair<const char*, bmptest::BmpRecipe>> files = {
        {"1-bit", recipe(1, 0)}, {"4-bit", recipe(4, 0)},  {"8-bit", recipe(8, 0)},  {"RLE8", rle},
        {"16-bit", recipe(16, 3)}, {"24-bit", recipe(24, 0)}, {"32-bit", recipe(32, 0)},
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = bmptest::MakeBmp(file);
        BmpReader bitmap;
        bitmap.LoadFromMemory(bytes.data(), bytes.size());
        std::vector<uint16_t> words;
        for (int y = 0; y < 2; ++y) {
            std::vector<uint32_t> row(width), piece(width);
            bitmap.ReadRow(y, row.data());
            for (size_t from : {size_t{0}, size_t{1}, size_t{7}, size_t{8191}, size_t{width - 9}}) {
                const size_t count = std::min<size_t>(9000, width - from);
                bitmap.ReadRow(y, from, count, piece.data());
                ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<long>(count), row.begin() + static_cast<long>(from)))
                    << "row " << y << " from " << from;
            }
            for (uint32_t colour : row) words.push_back(ToStoredWord(colour));
        }
        EXPECT_THROW(bitmap.ReadRow(0, width - 2, 3, std::vector<uint32_t>(3).data()), std::out_of_range);

        bmptest::WriteFile(Path("wide.bmp"), bytes);
        ConvertBitmap(Path("wide.bmp"), Path("wide.tsa"), 0);
        const std::vector<uint8_t> packet = ReadAll(Path("wide.tsa"));
        EXPECT_EQ(ReadPacket(packet.data(), packet.size()).words, words);
    }
}

TEST_F(ConvertBitmapTest, ColoursBecomeWordsAndTheKeyBecomesTransparent) {
    struct Case {
        uint32_t colour;
        uint16_t word;
    };
    const std::vector<Case> cases = {
        {Rgb(255, 0, 255), 0xE000},  {Rgb(248, 3, 248), 0xE000},  {Rgb(247, 0, 255), 0xF01F},
        {Rgb(255, 4, 255), 0xF83F},  {Rgb(224, 0, 0), 0xE020},    {Rgb(0x12, 0x34, 0x56), 0x11AA},
        {Rgb(255, 255, 255), 0xFFFF}, {Rgb(0, 0, 0), 0x0000},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> packet = Convert(1, 1, {c.colour});
        ASSERT_EQ(packet.size(), 26u);
        EXPECT_EQ(packet[24] | packet[25] << 8, c.word) << std::hex << c.colour;
    }
    // A key pixel and an opaque red whose own word is 0xE000 stay apart:
    // four runs of two, transparent and opaque by turns.
    std::vector<uint8_t> packet =
        Convert(8, 1, {Rgb(255, 0, 255), Rgb(255, 0, 255), Rgb(224, 0, 0), Rgb(231, 3, 7),
                       Rgb(248, 3, 248), Rgb(255, 0, 255), Rgb(228, 2, 5), Rgb(224, 0, 0)});
    EXPECT_EQ(ReadPacket(packet.data(), packet.size()).words,
              (std::vector<uint16_t>{0xE000, 0xE000, 0xE020, 0xE020, 0xE000, 0xE000, 0xE020, 0xE020}));
}

TEST_F(ConvertBitmapTest, OutputEqualToInputReplacesTheInput) {
    bmptest::WriteFile(Path("same.tsa"), bmptest::MakeColourBmp(6, 1, std::vector<uint32_t>(6, 0)));
    ConvertBitmap(Path("same.tsa"), Path("same.tsa"), 1);
    EXPECT_EQ(ReadAll(Path("same.tsa")).size(), 35u);
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"same.tsa"});
}

// Each failure raises its error and leaves the folder as it was: an earlier
// packet whole, no new file, no temporary file.
TEST_F(ConvertBitmapTest, FailuresLeaveTheOutputUntouched) {
    const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
    bmptest::WriteFile(Path("a.tsa"), earlier);
    bmptest::WriteFile(Path("a.bmp"), bmptest::MakeColourBmp(2, 2, {1, 2, 3, 4}));
    bmptest::WriteFile(Path("not.bmp"), std::vector<uint8_t>(20, 'x'));
    fs::create_directory(dir_ / "folder.tsa");
    const std::vector<std::string> before = Listing(dir_);

    EXPECT_EQ(ErrorOf([&] { ConvertBitmap(Path("missing.bmp"), Path("a.tsa"), 0); }),
              "EFOpenError: Cannot open file " + Path("missing.bmp"));
    for (const std::string& out : {Path("no/such/folder/a.tsa"), Path("folder.tsa")})
        EXPECT_EQ(ErrorOf([&] { ConvertBitmap(Path("a.bmp"), out, 0); }), "EFCreateError: Cannot create file " + out);
    // The input is loaded before the output is created: its error comes first.
    EXPECT_EQ(ErrorOf([&] { ConvertBitmap(Path("not.bmp"), Path("no/such/folder/a.tsa"), 0); }),
              InvalidGraphicError(GraphicCause::NotAnImage));
    EXPECT_EQ(ReadAll(Path("a.tsa")), earlier);
    EXPECT_EQ(Listing(dir_), before);
}

// A full disk, simulated by a file-size limit: the write fails with
// "Stream write error", the earlier packet stays whole, no temporary file.
// The disk fills up in the raw form, in the tokens, and in the raw form
// written again after the tokens lost, one byte short of its end.
TEST_F(ConvertBitmapTest, ShortWriteKeepsTheEarlierPacket) {
    std::vector<uint32_t> noise(64 * 64);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint32_t>(i * 2654435761u);
    struct Case {
        const char* name;
        int32_t side;
        std::vector<uint32_t> colours;
        rlim_t limit;
    };
    const Case cases[] = {
        {"raw", 64, noise, 1000},
        {"tokens", kBigSide, ColoursOf(CompressedAtTheBoundary()), rlim_t{512} << 10},
        {"raw again", kBigSide, ColoursOf(RawAtTheBoundary()), 2 * kBigPixels + 23},
    };
    const std::vector<uint8_t> earlier(100, 7);
    bmptest::WriteFile(Path("big.tsa"), earlier);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmptest::WriteFile(Path("big.bmp"), bmptest::MakeColourBmp(c.side, c.side, c.colours));
        const std::vector<std::string> before = Listing(dir_);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit limit = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            const std::string error = ErrorOf([&] { ConvertBitmap(Path("big.bmp"), Path("big.tsa"), 0); });
            if (error == "EWriteError: Stream write error") _exit(42);
            std::fprintf(stderr, "%s\n", error.c_str());
            _exit(1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 42);
        EXPECT_EQ(ReadAll(Path("big.tsa")), earlier);
        EXPECT_EQ(Listing(dir_), before);
    }
}

// A large input is mapped, not copied: a file that shrinks under the loader
// reads as a clean "Stream read error", not a crash.
TEST_F(ConvertBitmapTest, InputCutShortWhileReadingIsAReadError) {
    bmptest::WriteFile(Path("cut.bmp"), bmptest::MakeColourBmp(1024, 1024, std::vector<uint32_t>(1024 * 1024, 7)));
    BmpReader bitmap;
    bitmap.LoadFromPathForTesting(Path("cut.bmp"));
    ASSERT_EQ(truncate(Path("cut.bmp").c_str(), 100), 0);
    std::vector<uint32_t> row(1024);
    EXPECT_EQ(ErrorOf([&] {
                  for (int y = 0; y < 1024; ++y) bitmap.ReadRow(y, row.data());
              }),
              "EReadError: Stream read error");
}

TEST_F(ConvertBitmapTest, ReplacingKeepsPermissionBits) {
    bmptest::WriteFile(Path("p.bmp"), bmptest::MakeColourBmp(1, 1, {0}));
    bmptest::WriteFile(Path("p.tsa"), {1});
    ASSERT_EQ(chmod(Path("p.tsa").c_str(), 0640), 0);
    ConvertBitmap(Path("p.bmp"), Path("p.tsa"), 0);
    struct stat info;
    ASSERT_EQ(stat(Path("p.tsa").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadAll(Path("p.tsa")).size(), 26u);
}

// Converting again an image whose packet is already there keeps that file,
// its times moved on; any difference, even one that only replacing would
// make (the set-id bits it drops), replaces it.
TEST_F(ConvertBitmapTest, PacketMadeAgainKeepsTheFileOnlyWhenNothingDiffers) {
    bmptest::WriteFile(Path("p.bmp"), bmptest::MakeColourBmp(3, 2, {1, 2, 3, 4, 5, 6}));
    struct Case {
        const char* name;
        int32_t number;  // the new packet's; the first one has 7
        mode_t mode;
        bool kept;
    };
    const Case cases[] = {
        {"the same bytes", 7, 0640, true},
        {"another number, the same size", 8, 0640, false},
        {"the same bytes, setuid", 7, 04750, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertBitmap(Path("p.bmp"), Path("p.tsa"), 7);
        ASSERT_EQ(chmod(Path("p.tsa").c_str(), c.mode), 0);
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
        ASSERT_EQ(utimensat(AT_FDCWD, Path("p.tsa").c_str(), old, 0), 0);
        struct stat before, after;
        ASSERT_EQ(stat(Path("p.tsa").c_str(), &before), 0);

        ConvertBitmap(Path("p.bmp"), Path("p.tsa"), c.number);
        ASSERT_EQ(stat(Path("p.tsa").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
        EXPECT_GT(after.st_mtime, before.st_mtime);
        EXPECT_EQ(after.st_mode & 07777, c.mode & 0777);
        EXPECT_EQ(ReadAll(Path("p.tsa"))[16], c.number);
        EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"p.bmp", "p.tsa"}));
    }

    // A raw packet kept after tokens had gone out and were taken back.
    bmptest::WriteFile(Path("big.bmp"), bmptest::MakeColourBmp(kBigSide, kBigSide, ColoursOf(RawAtTheBoundary())));
    ConvertBitmap(Path("big.bmp"), Path("big.tsa"), 0);
    struct stat before, after;
    ASSERT_EQ(stat(Path("big.tsa").c_str(), &before), 0);
    ConvertBitmap(Path("big.bmp"), Path("big.tsa"), 0);
    ASSERT_EQ(stat(Path("big.tsa").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, static_cast<off_t>(kRawHeaderSize + 2 * kBigPixels));
}

}  // namespace

// ---------------------------------------------------- alpha and dithering --

namespace {

constexpr uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return Rgb(r, g, b) | a << 24; }

ConvertSettings Threshold(int alphaThreshold) { return {.alphaThreshold = alphaThreshold}; }
const ConvertSettings kDither = {.dither = true};

std::vector<uint16_t> WordsOf(const ColourImage& image, const ConvertSettings& settings) {
    std::vector<uint16_t> words(static_cast<size_t>(image.Width()) * static_cast<size_t>(image.Height()));
    MakePixelWords(image, words.data(), settings);
    return words;
}

// Every pixel of a w x h picture from its place.
template <typename Colour>
std::vector<uint32_t> Picture(int width, int height, Colour colour) {
    std::vector<uint32_t> colours;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) colours.push_back(colour(x, y));
    return colours;
}

// Below the threshold is transparent, from it on the colour; an image
// without alpha has none, whatever its colours' top bytes hold.
TEST(ConvertSettingsTest, AlphaBelowTheThresholdIsTransparent) {
    struct Case {
        int threshold;
        uint32_t alpha;
        bool transparent;
    };
    const Case cases[] = {
        {128, 127, true}, {128, 128, false}, {128, 0, true},    {128, 255, false},
        {1, 0, true},     {1, 1, false},     {255, 254, true},  {255, 255, false},
    };
    const uint32_t colour = Rgb(0x12, 0x34, 0x56);  // word 0x11AA
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", alpha " + std::to_string(c.alpha));
        const uint16_t expected = c.transparent ? kTransparentWord : 0x11AA;
        // Through the packet, in both forms: a lone pixel is raw, a run of
        // 8 compressed.
        for (size_t count : {size_t{1}, size_t{8}}) {
            const ColourImage image(static_cast<int>(count), std::vector<uint32_t>(count, c.alpha << 24 | colour), true);
            ByteBuffer packet;
            EncodePacket(image, 0, packet, Threshold(c.threshold));
            EXPECT_EQ(ReadPacket(packet.Memory(), packet.Size()).words, std::vector<uint16_t>(count, expected));
        }
        const ColourImage opaque(1, {c.alpha << 24 | colour}, false);
        EXPECT_EQ(WordsOf(opaque, Threshold(c.threshold)), std::vector<uint16_t>{0x11AA});
    }
}

// The key rule holds with alpha as without: the key colour and its near
// neighbours are transparent however opaque, other colours keep their words,
// and an opaque red whose own word is the transparent one takes 0xE020.
TEST(ConvertSettingsTest, KeyRuleHoldsForImagesWithAlpha) {
    const ColourImage image(5, {Rgba(255, 0, 255, 255), Rgba(248, 3, 248, 200), Rgba(255, 0, 255, 0),
                                Rgba(247, 0, 255, 255), Rgba(224, 0, 0, 255)},
                            true);
    const std::vector<uint16_t> expected = {kTransparentWord, kTransparentWord, kTransparentWord, 0xF01F,
                                            kOpaqueRedWord};
    for (int threshold : {1, 128, 255}) EXPECT_EQ(WordsOf(image, Threshold(threshold)), expected) << threshold;
}

// A BMP that declares an alpha mask is converted as a PNG is: alpha below
// the threshold is transparent, the key colour is transparent however
// opaque. Its alpha all 0, it is opaque; without an alpha mask its fourth
// bytes play no part.
TEST(ConvertSettingsTest, BmpAlphaIsTakenAsPngAlphaIs) {
    // 0xAARRGGBB: C (word 0x11AA) at alpha 0x7F, 0x80, 0xFF and 0; the key colour and a near neighbour, opaque.
    const std::vector<uint32_t> pixels = {0x7F123456, 0x80123456, 0xFF123456, 0x00123456, 0xFFFF00FF, 0xFFF803F8};
    std::vector<uint32_t> zeroAlpha;
    for (uint32_t pixel : pixels) zeroAlpha.push_back(pixel & 0xFFFFFF);
    constexpr uint16_t C = 0x11AA, T = kTransparentWord;
    struct Case {
        const char* name;
        uint32_t headerSize;
        uint32_t compression;
        std::vector<uint32_t> masks;
        const std::vector<uint32_t>& pixels;
        int threshold;
        std::vector<uint16_t> words;
    };
    const std::vector<uint32_t> argb = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const std::vector<Case> cases = {
        {"V5, default threshold", 124, 3, argb, pixels, 128, {T, C, C, T, T, T}},
        {"V5, threshold 1", 124, 3, argb, pixels, 1, {C, C, C, T, T, T}},
        {"V5, threshold 255", 124, 3, argb, pixels, 255, {T, T, C, T, T, T}},
        {"compression 6", 40, 6, argb, pixels, 128, {T, C, C, T, T, T}},
        {"every alpha 0", 124, 3, argb, zeroAlpha, 255, {C, C, C, C, T, T}},
        {"no alpha mask", 40, 0, {}, pixels, 255, {C, C, C, C, T, T}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmptest::BmpRecipe recipe;
        recipe.width = static_cast<int32_t>(c.pixels.size());
        recipe.headerSize = c.headerSize;
        recipe.bitsPerPixel = 32;
        recipe.compression = c.compression;
        recipe.masks = c.masks;
        recipe.pixels = c.pixels;
        const std::vector<uint8_t> bmp = bmptest::MakeBmp(recipe);
        BmpReader bitmap;
        bitmap.LoadFromMemory(bmp.data(), bmp.size());
        ByteBuffer packet;
        EncodePacket(bitmap, 0, packet, Threshold(c.threshold));
        EXPECT_EQ(ReadPacket(packet.Memory(), packet.Size()).words, c.words);
    }
}

// Dithering works on the pixels stored as a colour: those transparent by
// alpha or by the key stay the transparent word, and a colour that a level
// shows exactly stays that level, while a colour between levels, in the
// same picture, becomes a mix of the two.
TEST(ConvertSettingsTest, DitheringTouchesOnlyOpaqueColoursBetweenLevels) {
    const uint32_t between = Rgb(100, 0, 0), exact = ToColour(0x1234);
    // Four 8 x 8 quarters, each over the whole matrix.
    const std::vector<uint32_t> colours = Picture(16, 16, [&](int x, int y) {
        switch (x / 8 + 2 * (y / 8)) {
            case 0: return between | 10u << 24;  // transparent by alpha
            case 1: return Rgba(255, 0, 255, 255);
            case 2: return exact | 0xFF000000;
            default: return between | 0xFF000000;
        }
    });
    const std::vector<uint16_t> words = WordsOf(ColourImage(16, colours, true), kDither);
    std::set<uint16_t> mixed;
    for (size_t i = 0; i < colours.size(); ++i) {
        const uint32_t colour = colours[i] & 0xFFFFFF;
        if (colours[i] >> 24 < 128 || colour == kKeyColour) {
            EXPECT_EQ(words[i], kTransparentWord) << i;
        } else if (colour == exact) {
            EXPECT_EQ(words[i], 0x1234) << i;
        } else {
            mixed.insert(words[i]);
        }
    }
    EXPECT_EQ(mixed, (std::set<uint16_t>{12 << 11, 13 << 11}));
}

// A pixel's dithered word comes from its colour and its place in the image
// alone: the same in a row taken in pieces of any size, in a crop of the
// image, and with different neighbours.
TEST(ConvertSettingsTest, DitheringIsAnchoredToImageCoordinates) {
    const int width = 40, height = 20;
    const std::vector<uint32_t> gradient = Picture(width, height, [](int x, int y) {
        return Rgb(static_cast<uint32_t>(x * 6 + y), static_cast<uint32_t>(200 - x * 3), static_cast<uint32_t>(y * 11));
    });
    const std::vector<uint16_t> whole = WordsOf(ColourImage(width, gradient), kDither);

    for (int y : {0, 5, 13}) {
        SCOPED_TRACE("row " + std::to_string(y));
        const uint32_t* row = gradient.data() + y * width;
        for (size_t cut : {1, 3, 7, 8, 9, 21}) {
            std::vector<uint16_t> pieces(width);
            for (size_t from = 0; from < width; from += cut) {
                const size_t n = std::min<size_t>(cut, width - from);
                MakeStoredWords(row + from, n, from, y, false, kDither, pieces.data() + from);
            }
            EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), whole.begin() + y * width)) << "pieces of " << cut;
        }
    }

    const int cropWidth = 23, cropHeight = 13;
    const std::vector<uint16_t> crop = WordsOf(
        ColourImage(cropWidth, Picture(cropWidth, cropHeight, [&](int x, int y) { return gradient[y * width + x]; })),
        kDither);
    const std::vector<uint32_t> others = Picture(width, height, [&](int x, int y) {
        return (x + y) % 3 == 0 ? Rgb(90, 90, 90) : gradient[y * width + x];
    });
    const std::vector<uint16_t> changed = WordsOf(ColourImage(width, others), kDither);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y * width + x);
            if (x < cropWidth && y < cropHeight) {
                EXPECT_EQ(crop[y * cropWidth + x], whole[i]) << x << "," << y;
            }
            if ((x + y) % 3 != 0) {
                EXPECT_EQ(changed[i], whole[i]) << x << "," << y;
            }
        }
    }
}

// Dithering never makes the key's word, nor the transparent word, out of a
// colour other than the key's: every colour around them, at every place of
// the matrix. Red 223 is dithered up to 224 elsewhere, but not where that
// would make the transparent word; a red whose own word is the transparent
// one takes 0xE020 where its dithered word would be that.
TEST(ConvertSettingsTest, DitheringNeverMakesAReservedWord) {
    std::vector<uint32_t> colours;
    for (uint32_t r = 208; r < 256; ++r)
        for (uint32_t g = 0; g < 12; ++g)
            for (uint32_t b : {0u, 1u, 4u, 7u, 8u, 9u, 12u, 64u, 232u, 239u, 240u, 244u, 247u, 248u, 250u, 254u, 255u})
                colours.push_back(Rgb(r, g, b));
    std::vector<uint16_t> words(8);
    bool raisedRed223 = false;
    for (uint32_t colour : colours) {
        const uint16_t plain = ToPixelWord(colour);
        for (int y = 0; y < 8; ++y) {
            MakeStoredWords(std::vector<uint32_t>(8, colour).data(), 8, 0, y, false, kDither, words.data());
            for (uint16_t word : words) {
                ASSERT_NE(word, kKeyColourWord) << std::hex << colour;
                if (plain == kKeyColourWord) continue;
                ASSERT_NE(word, kTransparentWord) << std::hex << colour;
                if ((colour & 0xFF) == 223 && word >> 11 == 28) raisedRed223 = true;
            }
        }
    }
    EXPECT_TRUE(raisedRed223);
}

// The rounding error is spread: over each 8 x 8 block the levels that a
// colour gets, as the packet's reader shows them (ToColour), average out to
// the colour itself, for every grey, where the plain words fall short by up
// to 7 (and 3 in green). Only the two neighbouring levels are used.
TEST(ConvertSettingsTest, DitheringAveragesToTheColour) {
    for (uint32_t grey = 0; grey < 256; ++grey) {
        SCOPED_TRACE("grey " + std::to_string(grey));
        const std::vector<uint16_t> words =
            WordsOf(ColourImage(8, std::vector<uint32_t>(64, Rgb(grey, grey, grey))), kDither);
        double red = 0, green = 0;
        std::set<uint32_t> reds;
        for (uint16_t word : words) {
            const uint32_t colour = ToColour(word);
            red += colour & 0xFF;
            green += (colour >> 8) & 0xFF;
            reds.insert(word >> 11);
        }
        EXPECT_NEAR(red / 64, grey, 0.25);
        EXPECT_NEAR(green / 64, grey, 0.25);
        EXPECT_LE(reds.size(), 2u);
        if (reds.size() == 2) {
            EXPECT_EQ(*reds.rbegin(), *reds.begin() + 1);
        }
    }
}

}  // namespace

// ------------------------------------------------------------ opaque reds --

namespace {

// Colours on both sides of each edge of the block whose own word is the
// transparent one (red 224-231, green 0-3, blue 0-7), and the words a packet
// stores for them: 0xE020 inside the block, their own word outside it; the
// key colour's block stays transparent.
struct RedCase {
    uint32_t colour;
    uint16_t word;
};
const std::vector<RedCase> kRedCases = {
    {Rgb(224, 0, 0), 0xE020},    {Rgb(231, 3, 7), 0xE020},   {Rgb(228, 2, 5), 0xE020},
    {Rgb(224, 3, 0), 0xE020},    {Rgb(231, 0, 7), 0xE020},   {Rgb(223, 0, 0), 0xD800},
    {Rgb(223, 3, 7), 0xD800},    {Rgb(232, 0, 0), 0xE800},   {Rgb(232, 3, 7), 0xE800},
    {Rgb(224, 4, 0), 0xE020},    {Rgb(231, 4, 7), 0xE020},   {Rgb(228, 2, 8), 0xE001},
    {Rgb(231, 3, 8), 0xE001},    {Rgb(255, 0, 255), 0xE000}, {Rgb(248, 3, 248), 0xE000},
    {Rgb(0, 0, 0), 0x0000},
};

// A row of the cases nine times over, shifted by one each time, so that
// every case lands in every lane of an eight-pixel vector loop and in the
// row's scalar tail.
std::vector<RedCase> RedRow() {
    std::vector<RedCase> row;
    for (size_t i = 0; i < 9 * kRedCases.size(); ++i) row.push_back(kRedCases[(i + i / kRedCases.size()) % kRedCases.size()]);
    return row;
}

std::vector<uint32_t> ColoursOf(const std::vector<RedCase>& row, uint32_t alpha = 0) {
    std::vector<uint32_t> colours;
    for (const RedCase& c : row) colours.push_back(c.colour | alpha << 24);
    return colours;
}

std::vector<uint16_t> WordsOf(const std::vector<RedCase>& row) {
    std::vector<uint16_t> words;
    for (const RedCase& c : row) words.push_back(c.word);
    return words;
}

}  // namespace

// The rule and the loops that make words from colours, with and without
// alpha: an opaque pixel is never the transparent word unless it is of the
// key colour; a pixel below the alpha threshold always is.
TEST(OpaqueRedTest, WordsFromColoursKeepOpaqueRedsOpaque) {
    for (const RedCase& c : kRedCases) EXPECT_EQ(ToStoredWord(c.colour), c.word) << std::hex << c.colour;
    const std::vector<RedCase> row = RedRow();
    const std::vector<uint16_t> expected = WordsOf(row);
    const size_t n = row.size();
    std::vector<uint16_t> words(n);
    MakeStoredWords(ColoursOf(row).data(), n, 0, 0, false, {}, words.data());
    EXPECT_EQ(words, expected) << "opaque image";
    for (uint32_t alpha : {255u, 128u}) {
        MakeStoredWords(ColoursOf(row, alpha).data(), n, 0, 0, true, {}, words.data());
        EXPECT_EQ(words, expected) << "alpha " << alpha;
    }
    for (uint32_t alpha : {127u, 0u}) {
        MakeStoredWords(ColoursOf(row, alpha).data(), n, 0, 0, true, {}, words.data());
        EXPECT_EQ(words, std::vector<uint16_t>(n, kTransparentWord)) << "alpha " << alpha;
    }
}

// Dithered, a colour inside the block, or next to it, takes its dithered
// word unless that is the transparent word; then it takes its undithered
// word, never the transparent one. Hand-worked at chosen places: red 224
// lies 2/9 of the way from level 27 to 28, so it rounds up to 28 where the
// threshold is below 14 (the transparent word, taken by 0xE020) and down to
// 27 elsewhere; RGB(231,3,7) is exact in red and 3/4 and 7/8 of the way up
// in green and blue.
TEST(OpaqueRedTest, DitheredOpaqueRedsAreNeverTransparent) {
    struct Case {
        uint32_t colour;
        int x, y;
        uint16_t word;
    };
    const Case cases[] = {
        {Rgb(224, 0, 0), 0, 0, 0xE020},   {Rgb(224, 0, 0), 1, 0, 0xD800},   {Rgb(224, 0, 0), 4, 4, 0xE020},
        {Rgb(231, 3, 7), 0, 0, 0xE021},   {Rgb(231, 3, 7), 0, 3, 0xE020},   {Rgb(231, 3, 7), 7, 7, 0xE021},
        {Rgb(232, 0, 0), 0, 0, 0xE800},   {Rgb(232, 0, 0), 0, 7, 0xE800},   {Rgb(223, 0, 0), 0, 0, 0xD800},
        {Rgb(223, 0, 0), 1, 0, 0xD800},   {Rgb(255, 0, 255), 5, 2, 0xE000}, {Rgb(248, 3, 248), 3, 5, 0xE000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colour << std::dec << " at " << c.x << "," << c.y);
        EXPECT_EQ(ToDitheredStoredWord(c.colour, static_cast<size_t>(c.x), static_cast<size_t>(c.y)), c.word);
        for (bool alpha : {false, true}) {
            const std::vector<uint16_t> words =
                WordsOf(ColourImage(8, std::vector<uint32_t>(64, c.colour | 0xFF000000), alpha), kDither);
            EXPECT_EQ(words[static_cast<size_t>(c.y * 8 + c.x)], c.word) << "alpha " << alpha;
        }
    }
}

// Every way a BMP file's pixels become words, at whatever level the vector
// code runs: 24-bit rows straight to words, in pieces from any column;
// 24- and 32-bit and palette rows through the colour loops; and a 16-bit
// image large enough for the table of every pixel value, whose 0xE000
// pixels are opaque and whose key pixels are not.
TEST_F(ConvertBitmapTest, OpaqueRedsStayOpaqueInEveryBmpLayout) {
    const std::vector<RedCase> row = RedRow();
    const int32_t width = static_cast<int32_t>(row.size());
    const std::vector<uint16_t> expected = WordsOf(row);
    std::vector<uint16_t> twoRows = expected;
    twoRows.insert(twoRows.end(), expected.begin(), expected.end());

    bmptest::BmpRecipe bgrx, indexed;
    bgrx.width = indexed.width = width;
    bgrx.height = indexed.height = 2;
    bgrx.bitsPerPixel = 32;
    indexed.bitsPerPixel = 8;
    std::vector<uint32_t> colours = ColoursOf(row);
    colours.insert(colours.end(), colours.begin(), colours.end());
    for (const RedCase& c : kRedCases) indexed.palette.push_back(c.colour);
    for (int y = 0; y < 2; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            const uint32_t c = row[i].colour;
            bgrx.pixels.push_back((c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF));
            indexed.pixels.push_back(static_cast<uint32_t>((i + i / kRedCases.size()) % kRedCases.size()));
        }
    }
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"24-bit", bmptest::MakeColourBmp(width, 2, colours)},
        {"32-bit", bmptest::MakeBmp(bgrx)},
        {"8-bit", bmptest::MakeBmp(indexed)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        bmptest::WriteFile(Path("red.bmp"), bytes);
        ConvertBitmap(Path("red.bmp"), Path("red.tsa"), 0);
        const std::vector<uint8_t> packet = ReadAll(Path("red.tsa"));
        EXPECT_EQ(ReadPacket(packet.data(), packet.size()).words, twoRows);
        BmpReader bitmap;
        bitmap.LoadFromMemory(bytes.data(), bytes.size());
        for (size_t from : {size_t{0}, size_t{1}, size_t{5}, size_t{13}}) {
            std::vector<uint16_t> words(row.size() - from);
            const uint8_t* bgr = bitmap.BgrBytes(1, from, words.size());
            if (bgr == nullptr) continue;
            MakeBgrWords(bgr, words.size(), words.data());
            EXPECT_TRUE(std::equal(words.begin(), words.end(), expected.begin() + static_cast<long>(from)))
                << "stored words from " << from;
        }
    }

    // 5-6-5 words as the file stores them, 256 x 256 of them.
    bmptest::BmpRecipe fields;
    fields.width = fields.height = 256;
    fields.bitsPerPixel = 16;
    fields.compression = 3;
    fields.masks = {0xF800, 0x07E0, 0x001F};
    const uint32_t stored[] = {0xE000, 0xF81F, 0xE020, 0xE001, 0xD800, 0xE800, 0xF81E};
    const uint16_t words[] = {0xE020, 0xE000, 0xE020, 0xE001, 0xD800, 0xE800, 0xF81E};
    std::vector<uint16_t> expectedFields;
    for (size_t i = 0; i < 256 * 256; ++i) {
        fields.pixels.push_back(stored[i % std::size(stored)]);
        expectedFields.push_back(words[i % std::size(words)]);
    }
    bmptest::WriteFile(Path("red16.bmp"), bmptest::MakeBmp(fields));
    ConvertBitmap(Path("red16.bmp"), Path("red16.tsa"), 0);
    const std::vector<uint8_t> packet = ReadAll(Path("red16.tsa"));
    EXPECT_EQ(ReadPacket(packet.data(), packet.size()).words, expectedFields);
}
