// pixbake.exe, the Windows build, run under Wine: the command-line tests that
// apply to Windows. Each test runs the program in a folder of its own and
// looks at what it printed (with "\r\n" line ends), its exit status and the
// files it left behind.
//
// Every run starts in a new session with standard input from /dev/null and
// its output going to pipes or a file: Wine then gives the program no
// console, as when it is started from a service or a scheduled task, so it
// can never stop on anyone's terminal. The tests of the key wait and of
// Ctrl-C give it a console on a pseudo-terminal of their own. Wine starts
// slowly, so the cases are batched into few runs.
//
// Environment (tests/windows/run_wine_tests.sh sets it, with a Wine prefix of
// its own whose server it starts beforehand, so that no test's limits or
// pipes pass to the server):
//   PIXBAKE_WINDOWS_BUILD  the Windows build folder: pixbake.exe, tsatool.exe
//                          and tests/windows/run_command_line.exe
//   PIXBAKE_WINE           the Wine program (default: wine)
#include <gtest/gtest.h>

#include "convert/convert.h"
#include "image/png_reader.h"
#include "packet/packet.h"
#include "packet/pixel_word.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "tests/bmp_writer.h"
#include "tests/convert_file.h"
#include "tests/command_line_cases.h"
#include "tests/run_program.h"

#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testrun::Clock;
using testrun::ExitState;
using testrun::kMagic;
using testrun::Listing;
using testrun::ReadFile;
using testrun::Redirect;
using testrun::RunResult;
using testrun::WriteFile;
using testrun::WriteSolidBitmap;

// Only a safety net: a run takes well under a second once Wine is up, a
// hanging one fails instead of holding up CI.
constexpr auto kSafetyTimeout = std::chrono::seconds(120);

// Text as the Windows build writes it: every "\n" as "\r\n".
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

const std::string kUsage = Crlf(
    "The Simple Bmp To Tsa Packet Converter Without Any Stupid Additional Things!\n"
    "Using: pixbake -n file1.bmp number_in_dec_1 file2.bmp number_in_dec_2 ...\n"
    "       pixbake -i start_number_in_dec file1.bmp file2.bmp ...\n"
    "       pixbake file1.bmp file2.bmp ...\n"
    "Transparent color is RGB(255,0,255) (pink)\n\n");

std::string Describe(const std::vector<std::string>& args) {
    std::string text = "pixbake.exe";
    for (const auto& arg : args) text += " '" + arg + "'";
    return text;
}

// Every entry below the folder with its content ("" for a folder), by path
// relative to it ("old.art/sprite.tsa").
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "";
    return files;
}

// The same file as Wine shows it to the program: drive Z: is the root.
std::string WindowsPath(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string Setting(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

class WineTest : public testrun::FolderTest {
protected:
    WineTest() : FolderTest("pixbake-wine") {}

    void SetUp() override {
        const std::string build = Setting("PIXBAKE_WINDOWS_BUILD");
        ASSERT_FALSE(build.empty()) << "set PIXBAKE_WINDOWS_BUILD to the Windows build folder "
                                       "(tests/windows/run_wine_tests.sh does)";
        exe_ = fs::absolute(fs::path(build) / "pixbake.exe");
        launcher_ = fs::absolute(fs::path(build) / "tests/windows/run_command_line.exe");
        ASSERT_TRUE(fs::exists(exe_)) << exe_;
        wine_ = Setting("PIXBAKE_WINE", "wine");
        FolderTest::SetUp();
    }

    // A small picture that converts without trouble.
    void MakeBitmap(const std::string& name) {
        fs::create_directories((work_ / name).parent_path());
        WriteSolidBitmap(work_ / name, 3, 2, 0x1EC80A);
    }

    // pixbake.exe with these arguments, each quoted by Wine as needed.
    RunResult Run(const std::vector<std::string>& args, Redirect redirect = Redirect::Pipe,
                  rlim_t fileSizeLimit = RLIM_INFINITY) {
        testrun::Launch launch = WineLaunch(exe_);
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.redirect = redirect;
        launch.outFile = root_ / "stdout.txt";
        launch.fileSizeLimit = fileSizeLimit;
        return testrun::RunProgram(launch);
    }

    // pixbake.exe with exactly this text after its quoted path on the
    // command line.
    RunResult RunRaw(const std::string& rest) {
        std::string line = "\"";
        line += WindowsPath(exe_);
        line += '"';
        line += rest;
        testrun::Launch launch = WineLaunch(launcher_);
        launch.environment = {{"RUN_COMMAND_LINE", line}};
        return testrun::RunProgram(launch);
    }

    // A run of the Windows program under Wine in the work folder. Over a
    // file-size limit a write falls short (Wine's server, already running,
    // is not held to the limit).
    testrun::Launch WineLaunch(const fs::path& program) const {
        testrun::Launch launch;
        launch.argv = {wine_, program.string()};
        launch.folder = work_;
        launch.ignoreFileSizeSignal = true;
        launch.safetyTimeout = kSafetyTimeout;
        return launch;
    }

    int32_t PacketNumber(const std::string& name) { return testrun::PacketNumber(work_ / name); }
    void RemovePackets() { testrun::RemovePackets(work_); }

    fs::path exe_;       // pixbake.exe
    fs::path launcher_;  // run_command_line.exe
    std::string wine_;
};

// ------------------------------------------------------------ usage text --

TEST_F(WineTest, WithoutConsoleTheUsageTextEndsAtOnce) {
    // No console to read a key from: the usage text, then the end, not a wait.
    const RunResult run = Run({});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contents(work_).empty());
}

// ----------------------------------------------------- modes and numbers --

TEST_F(WineTest, ModesNumberPacketsAndPrintProgress) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::pair<std::string, int32_t>> packets;  // every packet left, with its number
        std::string err = "";  // the warnings expected
    };
    const std::string ready = Crlf("Ready\n");
    const Case cases[] = {
        {{"-n", "a.bmp", "5", "b.bmp", "-3"}, "", {{"a.tsa", 5}, {"b.tsa", -3}}},
        {{"-i", "2147483647", "a.bmp", "b.bmp"}, ready + ready, {{"a.tsa", 2147483647}, {"b.tsa", INT32_MIN}}},
        {{"a.bmp", "b.bmp"}, ready + ready, {{"a.tsa", 0}, {"b.tsa", 0}}},
        {{"-n", "a.bmp", "5", "b.bmp"}, "", {{"a.tsa", 5}}, "pixbake: warning: b.bmp has no number; not converted\n"},
        {{"-i"}, "", {}},
        // An empty argument is still an argument: the start text here.
        {{"-i", "", "a.bmp"}, ready, {{"a.tsa", 0}}, "pixbake: warning: '' is not a number; numbering starts at 0\n"},
        {{"-i", "12a", "a.bmp"}, ready, {{"a.tsa", 0}}, "pixbake: warning: '12a' is not a number; numbering starts at 0\n"},
        {{"-N", "a.bmp"}, ready + ready, {{"-N.tsa", 0}, {"a.tsa", 0}}},
    };
    for (const char* name : {"a.bmp", "b.bmp", "-N"}) MakeBitmap(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        RemovePackets();
        std::set<std::string> expected = Listing(work_);
        const RunResult run = Run(c.args);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, Crlf(c.err));
        for (const auto& [packet, number] : c.packets) {
            expected.insert(packet);
            EXPECT_EQ(PacketNumber(packet), number) << packet;
        }
        EXPECT_EQ(Listing(work_), expected);
    }
}

// "n<index><extension>", built up in steps (GCC 12 warns wrongly about the
// chain of + that says the same).
std::string Numbered(size_t index, const char* extension) {
    std::string name = "n";
    name += std::to_string(index);
    name += extension;
    return name;
}

TEST_F(WineTest, NumberTextsThatAreAccepted) {
    // One run: each text numbers a file of its own.
    const auto& cases = clicases::kAcceptedNumberTexts;
    std::vector<std::string> args{"-n"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = Numbered(i, ".bmp");
        MakeBitmap(name);
        args.push_back(name);
        args.push_back(cases[i].first);
    }
    const RunResult run = Run(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("number text '" + cases[i].first + "'");
        EXPECT_EQ(PacketNumber(Numbered(i, ".tsa")), cases[i].second);
    }
}

TEST_F(WineTest, InvalidNumberTextEndsTheRunAtItsPair) {
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) MakeBitmap(name);
    for (const std::string& text : clicases::kRefusedNumberTexts) {
        SCOPED_TRACE("number text '" + text + "'");
        RemovePackets();
        const RunResult run = Run({"-n", "a.bmp", "1", "b.bmp", text, "c.bmp", "2"});
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, Crlf("pixbake: b.bmp: '" + text + "' is not a valid integer value\n"));
        EXPECT_EQ(PacketNumber("a.tsa"), 1);
        EXPECT_FALSE(fs::exists(work_ / "b.tsa"));
        EXPECT_FALSE(fs::exists(work_ / "c.tsa"));
    }
}

// ---------------------------------------------------------- output names --

TEST_F(WineTest, OutputNamesTakeBothSeparators) {
    // One run converting every input: the input as typed, the file it names
    // and the packet it must give, as the file system names them.
    struct Case {
        std::string input;
        std::string file;
        std::string packet;
    };
    const Case cases[] = {
        {"a.bmp", "a.bmp", "a.tsa"},
        {"PIC.BMP", "PIC.BMP", "PIC.tsa"},
        {"title.big.bmp", "title.big.bmp", "title.big.tsa"},
        {"sprite", "sprite", "sprite.tsa"},
        // Windows drops a trailing "." from a file name; the packet's name
        // still comes from the name as typed.
        {"name.", "name", "name.tsa"},
        {"sub\\b.bmp", "sub/b.bmp", "sub/b.tsa"},
        {"sub/c.bmp", "sub/c.bmp", "sub/c.tsa"},
        {"sub/deeper\\d.bmp", "sub/deeper/d.bmp", "sub/deeper/d.tsa"},
        // A "." in a folder name is no extension, behind either separator.
        {"old.art\\sprite", "old.art/sprite", "old.art/sprite.tsa"},
        {"old.art/sprite2", "old.art/sprite2", "old.art/sprite2.tsa"},
        {"my pics\\a b.bmp", "my pics/a b.bmp", "my pics/a b.tsa"},
        {"sub\\..\\e.bmp", "e.bmp", "e.tsa"},
        // A full path, and a path relative to the current folder of drive Z:.
        {WindowsPath(work_ / "f.bmp"), "f.bmp", "f.tsa"},
        {"Z:g.bmp", "g.bmp", "g.tsa"},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        MakeBitmap(c.file);
        args.push_back(c.input);
    }
    std::set<std::string> expected = Listing(work_);
    for (const Case& c : cases) expected.insert(c.packet);

    const RunResult run = Run(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Repeat(Crlf("Ready\n"), static_cast<int>(std::size(cases))));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Listing(work_), expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ReadFile(work_ / c.packet).substr(0, 16), kMagic);
    }

    // Already the packet's name, in another spelling: its packet would
    // replace it, so it is refused and left as it is.
    MakeBitmap("x.tsa");
    const std::string image = ReadFile(work_ / "x.tsa");
    const RunResult self = Run({".\\x.tsa"});
    EXPECT_EQ(self.code, 1);
    EXPECT_EQ(self.err, Crlf("pixbake: .\\x.tsa would be replaced by its own packet\n"));
    EXPECT_EQ(ReadFile(work_ / "x.tsa"), image);
}

// --------------------------------------------------------------- failures --

TEST_F(WineTest, FirstFailureEndsTheRunWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // progress lines printed before the failure
        std::string err;
        std::set<std::string> packets;  // the packets made by the run
    };
    const std::string ready = Crlf("Ready\n");
    const Case cases[] = {
        {{"good.bmp", "missing.bmp", "other.bmp"}, ready, "pixbake: Cannot open file missing.bmp\n", {"good.tsa"}},
        {{"-i", "1", "good.bmp", "text.bmp", "other.bmp"},
         ready,
         "pixbake: text.bmp: Bitmap image is not valid\n",
         {"good.tsa"}},
        {{"-n", "good.bmp", "1", "short.bmp", "2", "other.bmp", "3"},
         "",
         "pixbake: short.bmp: Stream read error\n",
         {"good.tsa"}},
        {{"good.bmp", "blocked.bmp", "other.bmp"}, ready, "pixbake: Cannot create file blocked.tsa\n", {"good.tsa"}},
        {{"good.bmp", "sub\\blocked.bmp"}, ready, "pixbake: Cannot create file sub\\blocked.tsa\n", {"good.tsa"}},
        // A read-only packet is not replaced.
        {{"good.bmp", "locked.bmp"}, ready, "pixbake: Cannot create file locked.tsa\n", {"good.tsa"}},
        // A folder is no input file, nor is a missing folder's file.
        {{"good.bmp", "sub"}, ready, "pixbake: Cannot open file sub\n", {"good.tsa"}},
        {{"nowhere\\a.bmp"}, "", "pixbake: Cannot open file nowhere\\a.bmp\n", {}},
    };
    for (const char* name : {"good.bmp", "other.bmp", "blocked.bmp", "sub/blocked.bmp", "locked.bmp"})
        MakeBitmap(name);
    WriteFile(work_ / "text.bmp", "This is a plain text file, not a picture.\n");
    WriteFile(work_ / "short.bmp", std::string("BM\x36\0\0", 5));
    // A folder where the packet would go cannot be replaced by a file.
    fs::create_directory(work_ / "blocked.tsa");
    fs::create_directory(work_ / "sub/blocked.tsa");
    // Old packets of the failing inputs must come through untouched.
    const std::string oldPacket = std::string(kMagic) + std::string("\x2A\0\0\0\x01\x01\x08\0\x0D\x0A", 10);
    for (const char* name : {"text.tsa", "short.tsa", "missing.tsa", "locked.tsa"}) WriteFile(work_ / name, oldPacket);
    fs::permissions(work_ / "locked.tsa", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        for (const char* packet : {"good.tsa", "other.tsa"}) fs::remove(work_ / packet);
        std::map<std::string, std::string> expected = Contents(work_);
        const RunResult run = Run(c.args);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, Crlf(c.err));
        // Nothing else changed: no packet for the failed file, no temporary
        // file, every old packet as it was.
        std::map<std::string, std::string> after = Contents(work_);
        for (const std::string& packet : c.packets) {
            EXPECT_EQ(after[packet].substr(0, 16), kMagic) << packet;
            expected[packet] = after[packet];
        }
        EXPECT_EQ(after, expected);
    }
}

TEST_F(WineTest, PacketThatCannotBeWrittenInFullLeavesNoTrace) {
    // With files capped at 100 bytes the small packet fits and the large one
    // breaks off halfway: its old packet stays and no partial file is left.
    WriteSolidBitmap(work_ / "small.bmp", 1, 1, 0x0000FF);
    std::vector<uint32_t> stripes(16 * 16);
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = i % 2 ? 0xFFFFFF : 0x000000;
    bmptest::WriteFile((work_ / "large.bmp").string(), bmptest::MakeColourBmp(16, 16, stripes));
    MakeBitmap("other.bmp");
    WriteFile(work_ / "large.tsa", "an older packet");
    std::set<std::string> expected = Listing(work_);
    expected.insert("small.tsa");

    const RunResult run = Run({"small.bmp", "large.bmp", "other.bmp"}, Redirect::Pipe, 100);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, Crlf("Ready\n"));
    EXPECT_EQ(run.err, Crlf("pixbake: large.bmp: Stream write error\n"));
    EXPECT_EQ(Listing(work_), expected);
    EXPECT_EQ(ReadFile(work_ / "large.tsa"), "an older packet");
    EXPECT_EQ(ReadFile(work_ / "small.tsa").substr(0, 16), kMagic);
}

// ----------------------------------------------------------------- batches --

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

// The shared batches, each run with --jobs 1 and with --jobs 4 in a fresh
// folder: the same lines, status and files, and those the table gives.
TEST_F(WineTest, BatchesEndAsOneAtATime) {
    for (const clicases::BatchCase& c : clicases::kBatchCases) {
        SCOPED_TRACE(Describe(c.args));
        std::map<std::string, std::string> before;
        RunResult runs[2];
        std::map<std::string, std::string> after[2];
        for (int i = 0; i < 2; ++i) {
            fs::remove_all(work_);
            fs::create_directory(work_);
            clicases::MakeBatchFolder(work_);
            before = Contents(work_);
            std::vector<std::string> args{"--jobs", i == 0 ? "1" : "4"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            runs[i] = Run(args);
            after[i] = Contents(work_);
        }
        EXPECT_EQ(runs[0].code, c.code);
        EXPECT_EQ(runs[0].out, Repeat(Crlf("Ready\n"), c.ready));
        EXPECT_EQ(runs[0].err, Crlf(c.err));
        EXPECT_EQ(Changed(before, after[0]), c.changed);
        EXPECT_EQ(runs[1].code, runs[0].code);
        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_TRUE(after[1] == after[0]) << "the files left differ";
    }
}

// ------------------------------------------------------------ packet bytes --

TEST_F(WineTest, PacketsAreTheBytesTheLinuxBuildWrites) {
    // Pixel words and numbers full of the bytes a text-mode file would
    // change (0x0A, 0x0D, 0x1A), in both packet forms, over old packets.
    // The colour (0x00BBGGRR) whose pixel word is the given 5-6-5 word.
    const auto colourOf = [](uint32_t word) {
        return (word >> 11) << 3 | ((word >> 5) & 63) << 10 | (word & 31) << 19;
    };
    const uint32_t words[] = {0x0A0D, 0x1A0A, 0x0D1A, 0x0A1A, 0xF81F};
    std::vector<uint32_t> awkward(7 * 5);
    for (size_t i = 0; i < awkward.size(); ++i) awkward[i] = colourOf(words[i % std::size(words)]);
    bmptest::WriteFile((work_ / "raw.bmp").string(), bmptest::MakeColourBmp(7, 5, awkward));
    WriteSolidBitmap(work_ / "runs.bmp", 40, 3, colourOf(0x0D0A));
    WriteFile(work_ / "raw.tsa", "an older packet");
    WriteFile(work_ / "runs.tsa", "an older packet that is longer than the new one will be, by far");

    const RunResult run = Run({"-n", "raw.bmp", "2573", "runs.bmp", "$1A0D0A"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Listing(work_), (std::set<std::string>{"raw.bmp", "raw.tsa", "runs.bmp", "runs.tsa"}));
    const std::pair<std::string, int32_t> packets[] = {{"raw", 2573}, {"runs", 0x1A0D0A}};
    for (const auto& [name, number] : packets) {
        SCOPED_TRACE(name);
        const fs::path expected = root_ / (name + ".linux.tsa");
        ConvertBitmap((work_ / (name + ".bmp")).string(), expected.string(), number);
        EXPECT_EQ(ReadFile(work_ / (name + ".tsa")), ReadFile(expected));
    }
    EXPECT_EQ(ReadFile(work_ / "raw.tsa")[22], '\x08') << "the raw form";
    EXPECT_EQ(ReadFile(work_ / "runs.tsa")[22], '\x88') << "the compressed form";
}

// --------------------------------------------------------------- PNG files --
//
// The Windows build decodes PNG with the system's codecs, the Linux build with
// libspng; the packets must not tell them apart.

// PNG files made chunk by chunk, for the cases the suite lacks. The image
// data is a zlib stream of stored (uncompressed) blocks.
namespace png {

uint32_t Crc(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

std::string Be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A chunk with its checksum, or with every bit of the checksum flipped.
std::string Chunk(const std::string& type, const std::string& data, bool badChecksum = false) {
    const uint32_t crc = Crc(type + data);
    return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(badChecksum ? ~crc : crc);
}

std::string Header(uint32_t width, uint32_t height, int depth, int colourType) {
    return Chunk("IHDR", Be32(width) + Be32(height) + std::string{static_cast<char>(depth),
                                                                  static_cast<char>(colourType), 0, 0, 0});
}

// The rows (each with its filter byte) as a zlib stream: one stored block.
std::string Compressed(const std::string& rows) {
    uint32_t a = 1, b = 0;
    for (unsigned char byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const auto length = static_cast<uint16_t>(rows.size());
    return std::string{0x78, 0x01, 0x01} + static_cast<char>(length) + static_cast<char>(length >> 8) +
           static_cast<char>(~length) + static_cast<char>(~length >> 8) + rows + Be32(b << 16 | a);
}

std::string File(const std::vector<std::string>& chunks) {
    std::string file = "\x89PNG\r\n\x1A\n";
    for (const std::string& chunk : chunks) file += chunk;
    return file;
}

const std::string kEnd = Chunk("IEND", "");

}  // namespace png

class WinePngTest : public WineTest {
protected:
    // The files in the work folder, converted by pixbake.exe and by the Linux
    // build in process. Those in `convert` give the same packets, byte for
    // byte; those in `refuse` are refused by both, each with one line naming
    // it, exit status 1 and no packet, in the same words unless it is in
    // `codecsFind`: a fault that only the system's codecs find, told in their
    // words.
    void ExpectLikeTheLinuxBuild(const std::vector<std::string>& convert, const std::vector<std::string>& refuse,
                                 const std::set<std::string>& codecsFind = {}) {
        const fs::path linuxPackets = root_ / "linux";
        fs::create_directories(linuxPackets);
        if (!convert.empty()) {
            const RunResult run = Run(convert);  // all in one run
            EXPECT_EQ(run.code, 0);
            EXPECT_EQ(run.out, Repeat(Crlf("Ready\n"), static_cast<int>(convert.size())));
            EXPECT_EQ(run.err, "");
        }
        for (const std::string& name : convert) {
            SCOPED_TRACE(name);
            const fs::path expected = linuxPackets / PacketOf(name);
            ASSERT_NO_THROW(ConvertBitmap((work_ / name).string(), expected.string(), 0));
            EXPECT_TRUE(ReadFile(work_ / PacketOf(name)) == ReadFile(expected)) << "the packets differ";
        }
        for (const std::string& name : refuse) {
            SCOPED_TRACE(name);
            std::string linuxLine;
            try {
                ConvertBitmap((work_ / name).string(), (linuxPackets / "refused.tsa").string(), 0);
                ADD_FAILURE() << "the Linux build converts it";
            } catch (const Exception& error) {
                linuxLine = FormatErrorLine("pixbake", name, error) + "\n";
            }
            const RunResult refused = Run({name});
            EXPECT_EQ(refused.code, 1);
            EXPECT_EQ(refused.out, "");
            if (codecsFind.count(name) != 0) {
                const std::string start =
                    "pixbake: " + name + ": PNG image is not valid (the system's decoder failed: ";
                EXPECT_TRUE(refused.err.starts_with(start) && refused.err.ends_with(")\r\n") &&
                            std::count(refused.err.begin(), refused.err.end(), '\n') == 1)
                    << refused.err;
            } else {
                EXPECT_EQ(refused.err, Crlf(linuxLine));
            }
            EXPECT_FALSE(fs::exists(work_ / PacketOf(name)));
        }
    }

    static std::string PacketOf(const std::string& name) { return fs::path(name).stem().string() + ".tsa"; }

    // How many of the packet's words are the transparent word.
    size_t TransparentWords(const std::string& packet) {
        const std::string bytes = ReadFile(work_ / packet);
        const DecodedPacket decoded = ReadPacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return static_cast<size_t>(std::count(decoded.words.begin(), decoded.words.end(), kTransparentWord));
    }
};

TEST_F(WinePngTest, PngSuiteGivesTheLinuxBuildsPackets) {
    const fs::path suite = PIXBAKE_PNGSUITE;
    if (!fs::is_directory(suite)) GTEST_SKIP() << "no PNG suite at " << suite;
    std::vector<std::string> good, corrupt;  // corrupt: the files named x...
    for (const auto& entry : fs::directory_iterator(suite)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png") continue;
        fs::copy_file(entry.path(), work_ / name);
        (name.starts_with("x") ? corrupt : good).push_back(name);
    }
    std::sort(good.begin(), good.end());
    std::sort(corrupt.begin(), corrupt.end());
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(corrupt.empty());
    ExpectLikeTheLinuxBuild(good, corrupt);
}

// What the suite lacks: ancillary chunks that are wrong, image data in odd
// pieces and with odd ends, and damage found at each stage.
TEST_F(WinePngTest, UnusualAndDamagedPngsAsTheLinuxBuildTakesThem) {
    using namespace png;
    // 4 x 2 RGB, 8 bits, with (10, 20, 30) twice.
    const std::string rgbRows = std::string{0, 1, 2, 3, 10, 20, 30, '\xC8', 0, '\xC8', 10, 20, 31} +
                                std::string{0, 10, 20, 30, '\x80', '\x80', '\x80', 0, 0, 0, '\xFE', '\xFD', '\xFC'};
    const std::string rgb = Header(4, 2, 8, 2), stream = Compressed(rgbRows), rgbData = Chunk("IDAT", stream);
    const std::string key = {0, 10, 0, 20, 0, 30}, otherKey = {0, 7, 0, 7, 0, 7};  // 16-bit samples
    // 2-bit palette of three entries, indices 0 1 2 3 and 3 2 1 0: index 0
    // has alpha 128 (not below the threshold), index 1 alpha 0, index 3 is
    // past the palette's end.
    const std::string paletteRows = {0, 0b00011011, 0, static_cast<char>(0b11100100)};
    const std::string palette = Chunk("PLTE", std::string{'\xFF', 0, 0, 0, '\xFF', 0, 0, 0, '\xFF'});
    // 16-bit grey: the key, and samples that share its high byte.
    const std::string greyRows = {0, 0x12, 0x34, 0x12, 0x35, 0x12, 0x33, 0, 0};

    const std::map<std::string, std::string> files = {
        {"trns.png", File({rgb, Chunk("tRNS", key), rgbData, kEnd})},
        {"trns-bad-checksum.png", File({rgb, Chunk("tRNS", key, true), rgbData, kEnd})},
        {"trns-wrong-length.png", File({rgb, Chunk("tRNS", key.substr(0, 4)), rgbData, kEnd})},
        {"trns-twice.png", File({rgb, Chunk("tRNS", otherKey), Chunk("tRNS", key), rgbData, kEnd})},
        {"ancillary.png", File({rgb, Chunk("gAMA", Be32(45455)), Chunk("quUx", "x", true), rgbData, kEnd})},
        {"data-in-pieces.png", File({rgb, Chunk("IDAT", stream.substr(0, 5)), Chunk("IDAT", ""),
                                     Chunk("IDAT", stream.substr(5)), kEnd})},
        {"after-the-data.png", File({rgb, rgbData, Chunk("tEXt", std::string("a\0b", 3), true), Chunk("tRNS", key),
                                     Chunk("PLTE", std::string(6, 'p')), kEnd}) + "trailing bytes"},
        {"no-end.png", File({rgb, rgbData})},
        {"end-checksum.png", File({rgb, rgbData, kEnd.substr(0, 8) + "CRC!"})},
        {"data-after-data.png", File({rgb, rgbData, Chunk("tEXt", "a"), rgbData, kEnd})},
        {"palette.png", File({Header(4, 2, 2, 3), palette, Chunk("tRNS", std::string{'\x80', 0}),
                              Chunk("IDAT", Compressed(paletteRows)), kEnd})},
        {"grey16-key.png", File({Header(4, 1, 16, 0), Chunk("tRNS", std::string{0x12, 0x34}),
                                 Chunk("IDAT", Compressed(greyRows)), kEnd})},
        {"disguised.bmp", File({rgb, rgbData, kEnd})},
        {"unknown-critical.png", File({rgb, Chunk("ABCD", "x"), rgbData, kEnd})},
        {"no-palette.png", File({Header(4, 2, 2, 3), Chunk("IDAT", Compressed(paletteRows)), kEnd})},
        {"header-checksum.png", File({rgb.substr(0, 21) + "CRC!", rgbData, kEnd})},
        {"data-checksum.png", File({rgb, Chunk("IDAT", stream, true), kEnd})},
        {"cut.png", File({rgb, rgbData}).substr(0, 8 + 25 + 20)},  // inside the image data
        {"too-large.png", File({Header(20000, 20000, 8, 2), rgbData, kEnd})},
        {"damaged-data.png", File({rgb, Chunk("IDAT", stream.substr(0, 5) + "\x55" + stream.substr(6)), kEnd})},
        {"short-data.png", File({rgb, Chunk("IDAT", Compressed(rgbRows.substr(0, 13))), kEnd})},
    };
    for (const auto& [name, bytes] : files) WriteFile(work_ / name, bytes);

    ExpectLikeTheLinuxBuild({"trns.png", "trns-bad-checksum.png", "trns-wrong-length.png", "trns-twice.png",
                             "ancillary.png", "data-in-pieces.png", "after-the-data.png", "palette.png",
                             "grey16-key.png", "disguised.bmp"},
                            {"unknown-critical.png", "no-palette.png", "header-checksum.png", "data-checksum.png",
                             "cut.png", "no-end.png", "end-checksum.png", "data-after-data.png", "too-large.png",
                             "damaged-data.png", "short-data.png"},
                            {"damaged-data.png", "short-data.png"});

    // The cases show what they are meant to: the key counts only where the
    // one tRNS that counts gives it, and only the exact 16-bit sample.
    const std::pair<std::string, size_t> transparent[] = {
        {"trns.tsa", 2},          {"trns-bad-checksum.tsa", 0}, {"trns-wrong-length.tsa", 0},
        {"trns-twice.tsa", 0},    {"grey16-key.tsa", 1},        {"palette.tsa", 2},
    };
    for (const auto& [packet, count] : transparent) EXPECT_EQ(TransparentWords(packet), count) << packet;
}

TEST_F(WinePngTest, TsatoolUnpacksAPngWithTheSystemsEncoder) {
    // A raw packet of words spread over every channel, transparent ones
    // among them.
    const fs::path tsatool = exe_.parent_path() / "tsatool.exe";
    ASSERT_TRUE(fs::exists(tsatool)) << tsatool;
    const uint32_t width = 40, height = 24;
    std::vector<uint16_t> words(width * height);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    for (size_t i = 0; i < words.size(); i += 7) words[i] = kTransparentWord;
    std::replace(words.begin(), words.end(), kKeyColourWord, uint16_t{0});  // a packet never holds it
    ByteBuffer packet;
    WritePacketHeader(packet, PacketForm::Raw, 5, width, height);
    for (uint16_t word : words) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
        packet.Write(bytes, 2);
    }
    WriteFile(work_ / "sheet.tsa", std::string(reinterpret_cast<const char*>(packet.Memory()), packet.Size()));

    testrun::Launch launch = WineLaunch(tsatool);
    launch.argv.insert(launch.argv.end(), {"unpack", "--png", "sheet.tsa"});
    const RunResult run = testrun::RunProgram(launch);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Listing(work_), (std::set<std::string>{"sheet.png", "sheet.tsa"}));

    // Every pixel as tsatool promises; libspng reads the words back.
    PngReader image;
    ASSERT_NO_THROW(image.LoadFromPathForTesting((work_ / "sheet.png").string()));
    ASSERT_EQ(image.Width(), static_cast<int>(width));
    ASSERT_EQ(image.Height(), static_cast<int>(height));
    std::vector<uint32_t> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        image.ReadRow(static_cast<int>(y), 0, width, row.data());
        for (uint32_t x = 0; x < width; ++x)
            ASSERT_EQ(row[x], ToColourWithAlpha(words[y * width + x])) << "pixel " << x << ", " << y;
    }
    std::vector<uint16_t> back(words.size());
    MakePixelWords(image, back.data());
    EXPECT_EQ(back, words);
}

// -------------------------------------------------------- redirected output --

TEST_F(WineTest, RedirectedOutputHoldsEveryProgressLine) {
    // Far more than one 512-byte block of progress lines.
    MakeBitmap("a.bmp");
    const std::vector<std::string> args(300, "a.bmp");
    for (Redirect redirect : {Redirect::Pipe, Redirect::File}) {
        SCOPED_TRACE(redirect == Redirect::Pipe ? "pipe" : "file");
        const RunResult run = Run(args, redirect);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, Repeat(Crlf("Ready\n"), 300));
        EXPECT_EQ(run.err, "");
    }
}

// ------------------------------------------------------ the command line --

TEST_F(WineTest, WildcardsStandForTheMatchingFiles) {
    // Sorted by the bytes of the names, letters matched in any case, the
    // folder part kept as typed, plain names and patterns side by side. A
    // pattern that matches nothing stays as given and fails as a name; in -n
    // mode nothing is expanded.
    for (const char* name : {"b.bmp", "a.bmp", "B2.BMP", "art/c.bmp", "art/sub/d.bmp"}) MakeBitmap(name);
    WriteFile(work_ / "a.bmpx", "matches no *.bmp");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
        std::map<std::string, int32_t> packets;
    };
    const std::string ready = Crlf("Ready\n");
    const Case cases[] = {
        {{"-i", "1", "*.bmp"}, 0, ready + ready + ready, "", {{"B2.tsa", 1}, {"a.tsa", 2}, {"b.tsa", 3}}},
        {{"-i", "5", "art\\?.bmp", "b.bmp", "art/s*"}, 1, ready + ready, "pixbake: Cannot open file art/sub\n",
         {{"art/c.tsa", 5}, {"b.tsa", 6}}},
        {{"a.bmp", "none*.bmp", "b.bmp"}, 1, ready, "pixbake: Cannot open file none*.bmp\n", {{"a.tsa", 0}}},
        {{"-n", "a*.bmp", "4"}, 1, "", "pixbake: Cannot open file a*.bmp\n", {}},
        // A folder the pattern matches is walked with --recursive.
        {{"--recursive", "-i", "7", "ar?"}, 0, ready + ready, "", {{"art/c.tsa", 7}, {"art/sub/d.tsa", 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        RemovePackets();
        const RunResult run = Run(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, Crlf(c.err));
        std::map<std::string, int32_t> packets;
        for (const std::string& name : Listing(work_))
            if (name.ends_with(".tsa")) packets[name] = PacketNumber(name);
        EXPECT_EQ(packets, c.packets);
    }

    // tsatool's FILE arguments alike.
    RemovePackets();
    ASSERT_EQ(Run({"-i", "1", "a.bmp", "b.bmp", "art\\c.bmp"}).code, 0);
    testrun::Launch launch = WineLaunch(exe_.parent_path() / "tsatool.exe");
    launch.argv.insert(launch.argv.end(), {"info", "?.tsa", "art\\*.TSA", "none*.tsa"});
    const RunResult run = testrun::RunProgram(launch);
    const std::string facts = ", 3x2, compressed, 6 pixels, 0 transparent, 35 bytes, raw form 36 bytes\n";
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, Crlf("a.tsa: packet 1" + facts + "b.tsa: packet 2" + facts + "art\\c.tsa: packet 3" + facts));
    EXPECT_EQ(run.err, Crlf("tsatool: Cannot open file none*.tsa\n"));
}

TEST_F(WineTest, QuotedArgumentsAsTyped) {
    // Command lines exactly as typed: quotes around or inside a word, tabs
    // and runs of blanks between words, a quote left open at the end.
    MakeBitmap("my pics/a b.bmp");
    MakeBitmap("my pics/c d.bmp");
    MakeBitmap("b.bmp");
    struct Case {
        std::string line;  // after the program path
        std::string out;
        std::vector<std::pair<std::string, int32_t>> packets;
        std::string err = "";  // the warnings expected
    };
    const std::string ready = Crlf("Ready\n");
    const Case cases[] = {
        {"  -n \"my pics\\a b.bmp\"\t 5 \t b.bmp \"7\"  ", "", {{"my pics/a b.tsa", 5}, {"b.tsa", 7}}},
        {" my\" \"pics\\a\" b\".bmp \"my pics\\c d.bmp", ready + ready, {{"my pics/a b.tsa", 0}, {"my pics/c d.tsa", 0}}},
        {" -i \"\" b.bmp", ready, {{"b.tsa", 0}}, "pixbake: warning: '' is not a number; numbering starts at 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("command line [" + c.line + "]");
        RemovePackets();
        std::set<std::string> expected = Listing(work_);
        const RunResult run = RunRaw(c.line);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, Crlf(c.err));
        for (const auto& [packet, number] : c.packets) {
            expected.insert(packet);
            EXPECT_EQ(PacketNumber(packet), number) << packet;
        }
        EXPECT_EQ(Listing(work_), expected);
    }
}

// -------------------------------------------------------- every file name --
//
// Names the system's code page cannot spell and paths longer than the 260
// characters of the plain calls, given on the command line and named in the
// lines printed, which reach a file or a pipe as UTF-8.

// Four folders of 70 characters: a file in them is named by a path of some
// 300 characters, too long for the plain calls even before the work folder's
// own path is put in front.
std::string LongFolder(char separator) {
    std::string folder = Repeat("d", 70);
    for (int i = 0; i < 3; ++i) folder += separator + Repeat("d", 70);
    return folder;
}

// Each name as pixbake.exe is given it, and the same name as the file
// system has it.
struct NamedFile {
    std::string typed;
    std::string onDisk;
};

class WineNameTest : public WineTest {
protected:
    void SetUp() override {
        WineTest::SetUp();
        using namespace png;
        // Two rows, each a filter byte and two pixels; one is the key colour.
        const std::string rows = {0, 10, 20, 30, '\xFF', 0, '\xFF', 0, '\xC8', 0, 0, '\x80', '\x80', '\x80'};
        pngBytes_ = File({Header(2, 2, 8, 2), Chunk("IDAT", Compressed(rows)), kEnd});
        fs::create_directories(work_ / LongFolder('/'));
    }

    // The image at the name: a PNG for a ".png", else a BMP.
    void MakeImage(const std::string& onDisk) {
        fs::create_directories((work_ / onDisk).parent_path());
        if (onDisk.ends_with(".png"))
            WriteFile(work_ / onDisk, pngBytes_);
        else
            WriteSolidBitmap(work_ / onDisk, 3, 2, 0x1EC80A);
    }

    // The packet the Linux build makes of the image, numbered so.
    std::string LinuxPacket(const std::string& onDisk, int32_t number) {
        const fs::path packet = root_ / "linux.tsa";
        ConvertBitmap((work_ / onDisk).string(), packet.string(), number);
        return ReadFile(packet);
    }

    RunResult RunTsatool(const std::vector<std::string>& args) {
        testrun::Launch launch = WineLaunch(exe_.parent_path() / "tsatool.exe");
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.redirect = Redirect::File;
        launch.outFile = root_ / "stdout.txt";
        return testrun::RunProgram(launch);
    }

    std::string pngBytes_;  // a 2 x 2 RGB PNG
};

std::string ExtensionReplaced(const std::string& name, const std::string& extension) {
    return name.substr(0, name.rfind('.') + 1) + extension;
}

TEST_F(WineNameTest, EveryFileNameConverts) {
    const NamedFile images[] = {
        {"精灵.bmp", "精灵.bmp"},
        {"café.png", "café.png"},
        {"👾.bmp", "👾.bmp"},
        {"ñandú art\\été.bmp", "ñandú art/été.bmp"},
        {LongFolder('\\') + "\\长名字.bmp", LongFolder('/') + "/长名字.bmp"},
        {WindowsPath(work_ / LongFolder('/') / "👾 full.png"), LongFolder('/') + "/👾 full.png"},
        // Its last folder left and taken again, with both separators.
        {LongFolder('/') + "\\..\\" + Repeat("d", 70) + "/.\\été long.bmp", LongFolder('/') + "/été long.bmp"},
    };
    std::vector<std::string> args = {"-i", "5"};
    for (const NamedFile& image : images) {
        MakeImage(image.onDisk);
        args.push_back(image.typed);
    }
    const RunResult run = Run(args, Redirect::File);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Repeat(Crlf("Ready\n"), static_cast<int>(std::size(images))));
    EXPECT_EQ(run.err, "");
    int32_t number = 5;
    for (const NamedFile& image : images) {
        SCOPED_TRACE(image.onDisk);
        const std::string packet = ExtensionReplaced(image.onDisk, "tsa");
        ASSERT_TRUE(fs::exists(work_ / packet));
        EXPECT_TRUE(ReadFile(work_ / packet) == LinuxPacket(image.onDisk, number++)) << "the packets differ";
    }

    // Typed with quotes, as a console user would.
    RemovePackets();
    const RunResult raw = RunRaw(" -n \"ñandú art\\été.bmp\" 9 👾.bmp \"-3\" \"" + LongFolder('\\') + "\\长名字.bmp\" 4");
    EXPECT_EQ(raw.code, 0);
    EXPECT_EQ(raw.out, "");
    EXPECT_EQ(raw.err, "");
    EXPECT_EQ(PacketNumber("ñandú art/été.tsa"), 9);
    EXPECT_EQ(PacketNumber("👾.tsa"), -3);
    EXPECT_EQ(PacketNumber(LongFolder('/') + "/长名字.tsa"), 4);
}

TEST_F(WineNameTest, FailuresNameTheFileInUtf8) {
    MakeImage("精灵.bmp");
    WriteFile(work_ / "文本.bmp", "This is a plain text file, not a picture.\n");
    const std::string longMissing = LongFolder('\\') + "\\缺失.bmp";
    const std::string ready = Crlf("Ready\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--keep-going", "缺失.bmp", "精灵.bmp", "文本.bmp", "👾.bmp", longMissing},
         1,
         ready,
         "pixbake: Cannot open file 缺失.bmp\n"
         "pixbake: 文本.bmp: Bitmap image is not valid\n"
         "pixbake: Cannot open file 👾.bmp\n"
         "pixbake: Cannot open file " + longMissing + "\n"},
        {{"--output-dir", "无此文件夹", "精灵.bmp"}, 1, "", "pixbake: Cannot create file 无此文件夹\\精灵.tsa\n"},
        {{"--dïther", "精灵.bmp"}, 2, "", "pixbake: unknown option '--dïther'; see 'pixbake --help'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        RemovePackets();
        for (Redirect redirect : {Redirect::File, Redirect::Pipe}) {
            const RunResult run = Run(c.args, redirect);
            EXPECT_EQ(run.code, c.code);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, Crlf(c.err));
        }
    }
}

TEST_F(WineNameTest, TsatoolTakesEveryFileName) {
    const NamedFile packets[] = {
        {"精灵.tsa", "精灵.tsa"},
        {"café.tsa", "café.tsa"},
        {LongFolder('\\') + "\\👾.tsa", LongFolder('/') + "/👾.tsa"},
    };
    int32_t number = 1;
    for (const NamedFile& packet : packets) {
        MakeImage(ExtensionReplaced(packet.onDisk, "bmp"));
        ConvertBitmap((work_ / ExtensionReplaced(packet.onDisk, "bmp")).string(), (work_ / packet.onDisk).string(),
                      number++);
        fs::remove(work_ / ExtensionReplaced(packet.onDisk, "bmp"));
    }
    const std::string facts = ", 3x2, compressed, 6 pixels, 0 transparent, 35 bytes, raw form 36 bytes\n";

    RunResult run = RunTsatool({"info", packets[0].typed, packets[1].typed, packets[2].typed, "缺失.tsa"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, Crlf(packets[0].typed + ": packet 1" + facts + packets[1].typed + ": packet 2" + facts +
                            packets[2].typed + ": packet 3" + facts));
    EXPECT_EQ(run.err, Crlf("tsatool: Cannot open file 缺失.tsa\n"));

    // Unpacked beside each packet, as BMP and as PNG; an image already in
    // the place is named when it is kept.
    run = RunTsatool({"unpack", packets[0].typed, packets[2].typed});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    run = RunTsatool({"unpack", "--png", packets[1].typed, packets[2].typed});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    for (const char* image : {"精灵.bmp", "café.png"}) EXPECT_TRUE(fs::exists(work_ / image)) << image;
    for (const char* extension : {"bmp", "png"}) {
        const std::string image = ExtensionReplaced(packets[2].onDisk, extension);
        EXPECT_TRUE(fs::exists(work_ / image)) << image;
        EXPECT_TRUE(LinuxPacket(image, 3) == ReadFile(work_ / packets[2].onDisk)) << image << " holds other pixels";
    }
    run = RunTsatool({"unpack", packets[0].typed, packets[2].typed});
    EXPECT_EQ(run.code, 1);
    const std::string longImage = ExtensionReplaced(packets[2].typed, "bmp");
    EXPECT_EQ(run.err, Crlf("tsatool: 精灵.tsa: 精灵.bmp already exists (use --output-dir DIR, or --force to replace it)\ntsatool: " +
                            packets[2].typed + ": " + longImage + " already exists (use --output-dir DIR, or --force to replace it)\n"));
    run = RunTsatool({"unpack", "--force", packets[0].typed, packets[2].typed});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");

    run = RunTsatool({"carray", packets[0].typed, packets[2].typed});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    size_t arrays = 0;
    for (size_t at = 0; (at = run.out.find("static const unsigned char ", at)) != std::string::npos; ++at) ++arrays;
    EXPECT_EQ(arrays, 2u) << run.out;
}

// ----------------------------------------------------------- on a console --
//
// Started on a terminal, the program gets a Wine console that reads its keys
// from the terminal and draws on it: here a pseudo-terminal of the test's
// own, the program's controlling terminal and all three standard handles.
// The console draws with escape sequences (and may move the cursor instead of
// writing blanks), so the tests look for words on the screen, not for exact
// text.

// What the console drew, without escape sequences and carriage returns.
std::string ScreenText(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;
            while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7E)) ++i;  // to the final byte
        } else if (raw[i] != '\r') {
            text += raw[i];
        }
    }
    return text;
}

class ConsoleRun {
public:
    // Starts pixbake.exe with the arguments in the folder, on a console.
    ConsoleRun(const std::string& wine, const fs::path& exe, const fs::path& folder,
               const std::vector<std::string>& args) {
        int terminal = -1;
        if (openpty(&master_, &terminal, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> argv{wine, exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The terminal becomes the program's controlling terminal.
        pid_ = testrun::StartChild(argv, folder, [&] {
            if (ioctl(terminal, TIOCSCTTY, 0) != 0 || dup2(terminal, 0) < 0 || dup2(terminal, 1) < 0 ||
                dup2(terminal, 2) < 0)
                return false;
            close(master_);
            if (terminal > 2) close(terminal);
            return true;
        });
        close(terminal);
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    ConsoleRun(const ConsoleRun&) = delete;
    ConsoleRun& operator=(const ConsoleRun&) = delete;
    ~ConsoleRun() {
        if (pid_ > 0 && !state_.ended) testrun::KillAndReap(pid_);
        if (master_ >= 0) close(master_);
    }

    bool Started() const { return pid_ > 0 && master_ >= 0; }

    // Reads the screen until the word shows on it; false when the program
    // closes the terminal first or the deadline passes.
    bool WaitForWord(const std::string& word, Clock::time_point deadline) {
        while (ScreenText(raw_).find(word) == std::string::npos)
            if (!ReadUntil(deadline)) return false;
        return true;
    }

    // Reads the screen until `fd` has something to read; false when the
    // program closes the terminal first or the deadline passes.
    bool WaitForReadable(int fd, Clock::time_point deadline) {
        for (;;) {
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 0) == 1) return true;
            if (!ReadUntil(deadline, fd)) return false;
        }
    }

    void Type(const std::string& keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Whether the program has ended, reaping it if so.
    bool Ended() {
        if (!state_.ended) state_ = testrun::WaitUntil(pid_, Clock::now());
        return state_.ended;
    }

    // Reads the screen to its end and waits for the program; kills it if it
    // outlives the safety timeout. Returns the whole screen.
    std::string Finish() {
        const auto deadline = Clock::now() + kSafetyTimeout;
        while (Clock::now() < deadline) {
            pollfd fd = {master_, POLLIN, 0};
            const int ready = poll(&fd, 1, 100);
            if (ready > 0 && !ReadSome()) break;  // EIO: no one holds the terminal any more
            if (ready == 0 && Ended()) break;
        }
        if (!state_.ended) state_ = testrun::WaitUntil(pid_, deadline);
        if (!state_.ended) {
            ADD_FAILURE() << "the run did not end within the safety timeout";
            state_ = testrun::KillAndReap(pid_);
        }
        return ScreenText(raw_);
    }

    // The exit status, 128 + the signal that ended it, or -1 while it runs.
    int ExitStatus() const {
        if (!state_.ended) return -1;
        return state_.exited ? state_.code : 128 + state_.code;
    }

private:
    // Waits for screen output (or for `alsoWatch`) and reads what there is;
    // false on the deadline or once no one holds the terminal any more.
    bool ReadUntil(Clock::time_point deadline, int alsoWatch = -1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{master_, POLLIN, 0}, {alsoWatch, POLLIN, 0}};
        const int ready = poll(fds, alsoWatch >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0) return errno == EINTR;
        if (fds[0].revents != 0) return ReadSome();
        return true;
    }

    bool ReadSome() {
        char buffer[4096];
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) return false;
        raw_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    ExitState state_;
    std::string raw_;
};

TEST_F(WineTest, OnAConsoleTheUsageTextWaitsForOneKey) {
    // The keys as the terminal sends them; Wine's console turns them into key
    // events. (Keys that only a console window can send alone, such as Shift,
    // are the key rule's unit test's part.)
    const std::pair<const char*, std::string> keys[] = {
        {"letter", "x"},
        {"Enter", "\r"},
        {"cursor up", "\x1b[A"},
        {"F5", "\x1b[15~"},
    };
    for (const auto& [name, key] : keys) {
        SCOPED_TRACE(name);
        ConsoleRun run(wine_, exe_, work_, {});
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitForWord("(pink)", Clock::now() + kSafetyTimeout)) << "no usage text";
        // Without a key it keeps waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(run.Ended()) << "ended without a key";
        run.Type(key);
        run.Finish();
        EXPECT_EQ(run.ExitStatus(), 0);
    }
    EXPECT_TRUE(Contents(work_).empty());
}

TEST_F(WineTest, OnAConsoleNamesShowAsTheyAre) {
    // The console is given the characters themselves, whatever its code page
    // can show.
    ConsoleRun run(wine_, exe_, work_, {"缺失-café.bmp"});
    ASSERT_TRUE(run.Started());
    const std::string screen = run.Finish();
    EXPECT_NE(screen.find("pixbake: Cannot open file 缺失-café.bmp"), std::string::npos) << screen;
}

// Ctrl-C while a packet is being written ends the program as usual, but takes
// the temporary file with it; with several files converting at once, the
// temporary file of each (the small files after big.bmp are finished and
// wait for its turn). Ctrl-C is typed the moment the last temporary file
// appears, so it nearly always lands while big.bmp is written; a run whose
// packet was already in place is tried again. (Wine reports every ending as
// exit status 0, so only the files tell what happened.)
TEST_F(WineTest, CtrlCWhileWritingLeavesNoTrace) {
    std::vector<uint32_t> noise(2048 * 2048);
    uint32_t state = 1;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    bmptest::WriteFile((work_ / "big.bmp").string(), bmptest::MakeColourBmp(2048, 2048, noise));
    for (const char* name : {"s1.bmp", "s2.bmp", "s3.bmp"}) WriteSolidBitmap(work_ / name, 4, 4, 0x102030);
    const std::string oldPacket = "an older packet";
    WriteFile(work_ / "big.tsa", oldPacket);
    const auto before = Listing(work_);

    struct Case {
        std::vector<std::string> args;
        int temporaryFiles;  // in flight when Ctrl-C is typed
    };
    const Case cases[] = {
        {{"big.bmp"}, 1},
        {{"--jobs", "4", "big.bmp", "s1.bmp", "s2.bmp", "s3.bmp"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        bool caught = false;
        for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
            const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);
            ConsoleRun run(wine_, exe_, work_, c.args);
            ASSERT_TRUE(run.Started());
            int temporary = 0;
            const auto deadline = Clock::now() + kSafetyTimeout;
            while (temporary < c.temporaryFiles && run.WaitForReadable(watch, deadline)) {
                alignas(struct inotify_event) char events[4096];
                const ssize_t got = read(watch, events, sizeof events);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                    if (event->len != 0 && std::string(event->name).starts_with(".pixbake-")) ++temporary;
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
            if (temporary == c.temporaryFiles) run.Type("\x03");
            close(watch);
            run.Finish();
            ASSERT_EQ(temporary, c.temporaryFiles) << "not every temporary file appeared";

            // Never a temporary file left behind, never a partial packet, no
            // packet of a later file before the first is in place.
            const auto after = Contents(work_);
            const std::string packet = after.count("big.tsa") ? after.at("big.tsa") : "";
            const bool old = packet == oldPacket;
            const bool whole = packet.size() == 24 + 2 * noise.size() && packet.compare(0, 16, kMagic) == 0;
            EXPECT_TRUE(old || whole) << "a packet of " << packet.size() << " bytes";
            std::set<std::string> left = Listing(work_);
            for (const char* later : {"s1.tsa", "s2.tsa", "s3.tsa"}) {
                if (left.erase(later) != 0) {
                    EXPECT_TRUE(whole) << later << " before big.tsa";
                }
            }
            EXPECT_EQ(left, before);
            caught = old;
            testrun::RemovePackets(work_);
            WriteFile(work_ / "big.tsa", oldPacket);
        }
        EXPECT_TRUE(caught) << "every run had its packet in place before Ctrl-C arrived";
    }
}

}  // namespace
