// The pixbake program as a user meets it: each test runs the built binary in a
// folder of its own and looks at what it printed, its exit status and the
// files it left behind.
//
// Every child runs in a new session with standard input from /dev/null, so it
// has no controlling terminal and can never stop on the terminal of whoever
// runs the tests. The key-wait tests give it a pseudo-terminal of their own.
#include <gtest/gtest.h>

#include "tests/bmp_writer.h"
#include "tests/command_line_cases.h"
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testrun::Clock;
using testrun::ExitState;
using testrun::Hex;
using testrun::KillAndReap;
using testrun::kMagic;
using testrun::kSafetyTimeout;
using testrun::Listing;
using testrun::ReadFile;
using testrun::Redirect;
using testrun::RunResult;
using testrun::StartChild;
using testrun::WaitUntil;
using testrun::WriteFile;
using testrun::WriteSolidBitmap;

constexpr const char* kUsage =
    "The Simple Bmp To Tsa Packet Converter Without Any Stupid Additional Things!\n"
    "Using: pixbake -n file1.bmp number_in_dec_1 file2.bmp number_in_dec_2 ...\n"
    "       pixbake -i start_number_in_dec file1.bmp file2.bmp ...\n"
    "       pixbake file1.bmp file2.bmp ...\n"
    "Transparent color is RGB(255,0,255) (pink)\n\n";

std::string Describe(const std::vector<std::string>& args) {
    std::string text = "pixbake";
    for (const auto& arg : args) text += " '" + arg + "'";
    return text;
}

// Runs pixbake with the given arguments in the given folder. Standard output
// goes to a pipe or to the file `outFile`; standard error always to a pipe.
// `fileSizeLimit` caps the size of any file the child writes.
RunResult RunPixbake(const fs::path& folder, const std::vector<std::string>& args,
                     Redirect redirect = Redirect::Pipe, const fs::path& outFile = {},
                     rlim_t fileSizeLimit = RLIM_INFINITY) {
    testrun::Launch launch;
    launch.argv = {PIXBAKE_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.folder = folder;
    launch.redirect = redirect;
    launch.outFile = outFile;
    launch.fileSizeLimit = fileSizeLimit;
    return testrun::RunProgram(launch);
}

class CliTest : public testrun::FolderTest {
protected:
    CliTest() : FolderTest("pixbake-cli") {}

    // A small picture that converts without trouble.
    void MakeBitmap(const std::string& name) { WriteSolidBitmap(work_ / name, 3, 2, 0x1EC80A); }

    RunResult Run(const std::vector<std::string>& args, Redirect redirect = Redirect::Pipe) {
        return RunPixbake(work_, args, redirect, root_ / "stdout.txt");
    }

    int32_t PacketNumber(const std::string& name) { return testrun::PacketNumber(work_ / name); }
    void RemovePackets() { testrun::RemovePackets(work_); }
};

// ------------------------------------------------------------ usage text --

TEST_F(CliTest, NoArgumentsPrintsUsageAndEndsWithoutTerminal) {
    // No controlling terminal here, so there is no key to wait for.
    const RunResult run = Run({});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Listing(work_).empty());
}

// ----------------------------------------------------- modes and numbers --

TEST_F(CliTest, ModesNumberPacketsAndPrintProgress) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::pair<std::string, int32_t>> packets;  // every packet left, with its number
        std::string err = "";  // the warning about a word passed over
    };
    const std::string noStart = "pixbake: warning: 'a.bmp' is not a number; numbering starts at 0\n";
    const Case cases[] = {
        {{"-n", "a.bmp", "5", "b.bmp", "-3"}, "", {{"a.tsa", 5}, {"b.tsa", -3}}},
        {{"-i", "10", "a.bmp", "b.bmp"}, "Ready\nReady\n", {{"a.tsa", 10}, {"b.tsa", 11}}},
        {{"-i", "2147483647", "a.bmp", "b.bmp"},
         "Ready\nReady\n",
         {{"a.tsa", 2147483647}, {"b.tsa", INT32_MIN}}},
        // Counting through zero; the same file twice is converted twice and
        // the second packet replaces the first.
        {{"-i", "-2", "a.bmp", "b.bmp", "a.bmp"}, "Ready\nReady\nReady\n", {{"a.tsa", 0}, {"b.tsa", -1}}},
        {{"a.bmp", "b.bmp"}, "Ready\nReady\n", {{"a.tsa", 0}, {"b.tsa", 0}}},
        // Unpaired last file, and options with nothing to convert: the file
        // is passed over with a warning.
        {{"-n", "a.bmp", "5", "b.bmp"}, "", {{"a.tsa", 5}}, "pixbake: warning: b.bmp has no number; not converted\n"},
        {{"-n"}, "", {}},
        {{"-n", "a.bmp"}, "", {}, "pixbake: warning: a.bmp has no number; not converted\n"},
        {{"-i"}, "", {}},
        {{"-i", "5"}, "", {}},
        // The first name after -i is the start text, so it is not converted;
        // start texts that are no number count from 0, with a warning.
        {{"-i", "a.bmp", "b.bmp"}, "Ready\n", {{"b.tsa", 0}}, noStart},
        {{"-i", "a.bmp"}, "", {}, noStart},
        {{"-i", "12a", "a.bmp"},
         "Ready\n",
         {{"a.tsa", 0}},
         "pixbake: warning: '12a' is not a number; numbering starts at 0\n"},
        {{"-i", "", "a.bmp"}, "Ready\n", {{"a.tsa", 0}}, "pixbake: warning: '' is not a number; numbering starts at 0\n"},
        {{"-i", "$10", "a.bmp"}, "Ready\n", {{"a.tsa", 16}}},
        {{"-i", " 0", "a.bmp"}, "Ready\n", {{"a.tsa", 0}}},
        // Anything but the exact option words is the first input file.
        {{"-N", "a.bmp"}, "Ready\nReady\n", {{"-N.tsa", 0}, {"a.tsa", 0}}},
        {{"-I", "a.bmp"}, "Ready\nReady\n", {{"-I.tsa", 0}, {"a.tsa", 0}}},
        {{"-nx", "a.bmp", "b.bmp"}, "Ready\nReady\nReady\n", {{"-nx.tsa", 0}, {"a.tsa", 0}, {"b.tsa", 0}}},
        {{"-n ", "a.bmp"}, "Ready\nReady\n", {{"-n .tsa", 0}, {"a.tsa", 0}}},
        {{"./-n", "a.bmp"}, "Ready\nReady\n", {{"-n.tsa", 0}, {"a.tsa", 0}}},
    };
    for (const char* name : {"a.bmp", "b.bmp", "-N", "-I", "-nx", "-n ", "-n"}) MakeBitmap(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        RemovePackets();
        const auto before = Listing(work_);
        const RunResult run = Run(c.args);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        std::set<std::string> expected = before;
        for (const auto& [packet, number] : c.packets) {
            expected.insert(packet);
            EXPECT_EQ(PacketNumber(packet), number) << packet;
        }
        EXPECT_EQ(Listing(work_), expected);
    }
}

TEST_F(CliTest, SlashOptionIsAFileName) {
    // "/n" is no option: plain mode tries to open it as the first input.
    if (fs::exists("/n")) GTEST_SKIP() << "/n exists on this machine";
    const RunResult run = Run({"/n"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pixbake: Cannot open file /n\n");
}

TEST_F(CliTest, NumberTextsThatAreAccepted) {
    MakeBitmap("a.bmp");
    for (const auto& [text, number] : clicases::kAcceptedNumberTexts) {
        SCOPED_TRACE("number text '" + text + "'");
        RemovePackets();
        const RunResult run = Run({"-n", "a.bmp", text});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(PacketNumber("a.tsa"), number);
    }
}

TEST_F(CliTest, InvalidNumberTextEndsTheRunAtItsPair) {
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) MakeBitmap(name);
    for (const std::string& text : clicases::kRefusedNumberTexts) {
        SCOPED_TRACE("number text '" + text + "'");
        RemovePackets();
        const RunResult run = Run({"-n", "a.bmp", "1", "b.bmp", text, "c.bmp", "2"});
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pixbake: b.bmp: '" + text + "' is not a valid integer value\n");
        EXPECT_EQ(PacketNumber("a.tsa"), 1);
        EXPECT_FALSE(fs::exists(work_ / "b.tsa"));
        EXPECT_FALSE(fs::exists(work_ / "c.tsa"));
    }
}

TEST_F(CliTest, InvalidNumberIsReportedBeforeItsFileIsOpened) {
    // The pair's input is never read, so a missing file does not hide the
    // bad number.
    const RunResult run = Run({"-n", "missing.bmp", "zz"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: missing.bmp: 'zz' is not a valid integer value\n");
}

// The warnings about a word passed over stand where a user looks for them
// among the other lines: a start text that is no number before anything is
// converted, an unpaired last file at its place, after the files before it
// (and only when the run gets there). Standard error joins standard output
// here, so that the order shows.
TEST_F(CliTest, WarningsTakeTheirPlaceAmongTheOtherLines) {
    const std::string noStart = "pixbake: warning: 'one' is not a number; numbering starts at 0\n";
    const std::string unpaired = "pixbake: warning: b.bmp has no number; not converted\n";
    const std::string missing = "pixbake: Cannot open file missing.bmp\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string lines;  // standard output and error as they came
    };
    const Case cases[] = {
        {{"-i", "one", "a.bmp", "b.bmp"}, 0, noStart + "Ready\nReady\n"},
        {{"--jobs", "4", "-i", "one", "a.bmp", "missing.bmp", "b.bmp"}, 1, noStart + "Ready\n" + missing},
        {{"--jobs", "4", "--keep-going", "-i", "one", "a.bmp", "missing.bmp", "b.bmp"},
         1,
         noStart + "Ready\n" + missing + "Ready\n"},
        {{"-i", "one", "missing.bmp"}, 1, noStart + missing},
        {{"--jobs", "4", "-n", "a.bmp", "5", "b.bmp"}, 0, unpaired},
        {{"--keep-going", "-n", "missing.bmp", "5", "a.bmp", "zz", "b.bmp"},
         1,
         missing + "pixbake: a.bmp: 'zz' is not a valid integer value\n" + unpaired},
        // A run that ends at an earlier file does not look further.
        {{"-n", "missing.bmp", "5", "b.bmp"}, 1, missing},
        {{"-n", "a.bmp", "zz", "b.bmp"}, 1, "pixbake: a.bmp: 'zz' is not a valid integer value\n"},
    };
    MakeBitmap("a.bmp");
    MakeBitmap("b.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        testrun::Launch launch;
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", PIXBAKE_BINARY};
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        launch.folder = work_;
        const RunResult run = testrun::RunProgram(launch);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.lines);
    }
}

// ---------------------------------------------------------- output names --

TEST_F(CliTest, OutputNameReplacesTheLastExtensionOfTheFileName) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.bmp", "a.tsa"},
        {"PIC.BMP", "PIC.tsa"},
        {"a.b", "a.tsa"},
        {"name.", "name.tsa"},
        {"title.big.bmp", "title.big.tsa"},
        {"picture.jpeg", "picture.tsa"},
        {"sprite", "sprite.tsa"},
        {"old.art/sprite", "old.art/sprite.tsa"},
        {"old.art/sprite.bmp", "old.art/sprite.tsa"},
        {"my pics/a b.bmp", "my pics/a b.tsa"},
        {".hidden", ".tsa"},
    };
    int index = 0;
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE("input '" + input + "'");
        const fs::path folder = work_ / std::to_string(index++);
        fs::create_directories((folder / input).parent_path());
        WriteSolidBitmap(folder / input, 3, 2, 0x1EC80A);
        std::set<std::string> expected = Listing(folder);
        expected.insert(output);

        const RunResult run = RunPixbake(folder, {input});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "Ready\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Listing(folder), expected);
        EXPECT_EQ(ReadFile(folder / output).substr(0, 16), kMagic);
    }
}

// An input that its own packet would take the place of (named like its
// packet, in the output folder, or the same file by a link) is refused with
// one line and left as it is; it fails like any other file.
TEST_F(CliTest, InputThatItsOwnPacketWouldReplaceIsRefused) {
    const std::string refused = " would be replaced by its own packet\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
        std::set<std::string> packets;  // made by the run
    };
    const Case cases[] = {
        {{"art.tsa"}, 1, "", "pixbake: art.tsa" + refused, {}},
        {{"-n", "art.tsa", "5"}, 1, "", "pixbake: art.tsa" + refused, {}},
        {{"a.bmp", "art.tsa", "b.bmp"}, 1, "Ready\n", "pixbake: art.tsa" + refused, {"a.tsa"}},
        {{"--keep-going", "--jobs", "4", "a.bmp", "art.tsa", "b.bmp"},
         1,
         "Ready\nReady\n",
         "pixbake: art.tsa" + refused,
         {"a.tsa", "b.tsa"}},
        {{"--output-dir", "out", "out/x.tsa"}, 1, "", "pixbake: out/x.tsa" + refused, {}},
        {{"--output-dir", (work_ / "out").string(), "-i", "1", "out/x.tsa"}, 1, "", "pixbake: out/x.tsa" + refused, {}},
        {{"--output-dir", "link", "out/x.tsa"}, 1, "", "pixbake: out/x.tsa" + refused, {}},
        // The packet's name a symbolic or a hard link to the input.
        {{"sym.bmp"}, 1, "", "pixbake: sym.bmp" + refused, {}},
        {{"hard.bmp"}, 1, "", "pixbake: hard.bmp" + refused, {}},
        // Not there: nothing to replace.
        {{"gone.tsa"}, 1, "", "pixbake: Cannot open file gone.tsa\n", {}},
    };
    MakeBitmap("a.bmp");
    MakeBitmap("b.bmp");
    MakeBitmap("art.tsa");
    fs::create_directory(work_ / "out");
    MakeBitmap("out/x.tsa");
    fs::create_directory_symlink("out", work_ / "link");
    MakeBitmap("sym.bmp");
    fs::create_symlink("sym.bmp", work_ / "sym.tsa");
    MakeBitmap("hard.bmp");
    fs::create_hard_link(work_ / "hard.bmp", work_ / "hard.tsa");
    const std::string image = ReadFile(work_ / "art.tsa");
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        fs::remove(work_ / "a.tsa");
        fs::remove(work_ / "b.tsa");
        std::set<std::string> expected = Listing(work_);
        expected.insert(c.packets.begin(), c.packets.end());
        const RunResult run = Run(c.args);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Listing(work_), expected);
        for (const char* input : {"art.tsa", "out/x.tsa", "sym.bmp", "hard.bmp", "sym.tsa", "hard.tsa"})
            EXPECT_TRUE(ReadFile(work_ / input) == image) << input << " was changed";
    }
}

TEST_F(CliTest, AbsoluteInputPathGivesAbsoluteOutputPath) {
    MakeBitmap("a.bmp");
    const RunResult run = RunPixbake(root_, {(work_ / "a.bmp").string()});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Listing(work_), (std::set<std::string>{"a.bmp", "a.tsa"}));
}

// --------------------------------------------------------------- failures --

TEST_F(CliTest, FirstFailureEndsTheRunAndKeepsEarlierWork) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // progress lines printed before the failure
        std::string err;
        std::set<std::string> packets;  // the packets that exist afterwards
    };
    const Case cases[] = {
        {{"good.bmp", "missing.bmp", "other.bmp"},
         "Ready\n",
         "pixbake: Cannot open file missing.bmp\n",
         {"good.tsa"}},
        {{"-i", "1", "good.bmp", "text.bmp", "other.bmp"},
         "Ready\n",
         "pixbake: text.bmp: Bitmap image is not valid\n",
         {"good.tsa"}},
        {{"-n", "good.bmp", "1", "short.bmp", "2", "other.bmp", "3"},
         "",
         "pixbake: short.bmp: Stream read error\n",
         {"good.tsa"}},
        {{"good.bmp", "blocked.bmp", "other.bmp"},
         "Ready\n",
         "pixbake: Cannot create file blocked.tsa\n",
         {"good.tsa"}},
        {{"good.bmp", "sub/blocked.bmp", "other.bmp"},
         "Ready\n",
         "pixbake: Cannot create file sub/blocked.tsa\n",
         {"good.tsa"}},
        // A folder is no input file either.
        {{"good.bmp", "sub", "other.bmp"}, "Ready\n", "pixbake: Cannot open file sub\n", {"good.tsa"}},
        // No wildcard expansion: the pattern is one literal file name.
        {{"*.bmp"}, "", "pixbake: Cannot open file *.bmp\n", {}},
        {{"-i", "0", "?ood.bmp"}, "", "pixbake: Cannot open file ?ood.bmp\n", {}},
    };
    for (const char* name : {"good.bmp", "other.bmp", "blocked.bmp", "sub/blocked.bmp"}) {
        fs::create_directories((work_ / name).parent_path());
        MakeBitmap(name);
    }
    WriteFile(work_ / "text.bmp", "This is a plain text file, not a picture.\n");
    WriteFile(work_ / "short.bmp", std::string("BM\x36\0\0", 5));
    // A folder where the packet would go cannot be replaced by a file.
    fs::create_directory(work_ / "blocked.tsa");
    fs::create_directory(work_ / "sub/blocked.tsa");

    for (const Case& c : cases) {
        for (Redirect redirect : {Redirect::Pipe, Redirect::File}) {
            SCOPED_TRACE(Describe(c.args) + (redirect == Redirect::Pipe ? " | pipe" : " > file"));
            RemovePackets();
            std::set<std::string> expected = Listing(work_);
            const RunResult run = Run(c.args, redirect);
            EXPECT_TRUE(run.exited);
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
            // Nothing else is left behind: no packet for the failed file, no
            // temporary file.
            expected.insert(c.packets.begin(), c.packets.end());
            EXPECT_EQ(Listing(work_), expected);
        }
    }
}

TEST_F(CliTest, FailedInputLeavesAnExistingPacketUntouched) {
    const std::string oldPacket = std::string(kMagic) + std::string("\x2A\0\0\0\x01\x01\x08\0\x34\x12", 10);
    WriteFile(work_ / "text.bmp", "This is a plain text file, not a picture.\n");
    WriteFile(work_ / "short.bmp", std::string("BM\x36\0\0", 5));
    for (const std::string input : {"text.bmp", "short.bmp", "missing.bmp"}) {
        SCOPED_TRACE(input);
        const fs::path packet = work_ / (input.substr(0, input.find('.')) + ".tsa");
        WriteFile(packet, oldPacket);
        const RunResult run = Run({input});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(ReadFile(packet), oldPacket);
    }
}

TEST_F(CliTest, PacketThatCannotBeWrittenInFullLeavesNoTrace) {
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

    const RunResult run = RunPixbake(work_, {"small.bmp", "large.bmp", "other.bmp"}, Redirect::Pipe, {}, 100);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Ready\n");
    EXPECT_EQ(run.err, "pixbake: large.bmp: Stream write error\n");
    EXPECT_EQ(Listing(work_), expected);
    EXPECT_EQ(ReadFile(work_ / "large.tsa"), "an older packet");
    EXPECT_EQ(ReadFile(work_ / "small.tsa").substr(0, 16), kMagic);
}

// A signal that ends the process while a packet is being written ends it as
// usual, but takes the temporary file with it: every signal whose default
// action ends the process and that may come from outside it. One ignored at
// start stays ignored (nohup), and the packet is made. The signal is sent the
// moment the temporary file appears, so it nearly always lands during the
// write (a run that finished first is tried again).
TEST_F(CliTest, SignalWhileWritingLeavesNoTrace) {
    std::vector<uint32_t> noise(2048 * 2048);
    uint32_t state = 1;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    bmptest::WriteFile((work_ / "big.bmp").string(), bmptest::MakeColourBmp(2048, 2048, noise));
    WriteFile(work_ / "big.tsa", "an older packet");
    const std::set<std::string> before = Listing(work_);

    struct Case {
        int sig;
        bool ignoredAtStart;
    };
    std::vector<Case> cases;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
                    SIGXCPU, SIGABRT, SIGTRAP, SIGSYS, SIGPOLL, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 7, SIGRTMAX})
        cases.push_back({sig, false});
    cases.push_back({SIGHUP, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignoredAtStart ? ", ignored at start" : ""));
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            const int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);
            const pid_t pid = StartChild({PIXBAKE_BINARY, "big.bmp"}, work_, [&] {
                // No core file in the folder from the signals that leave one.
                const struct rlimit noCore = {0, 0};
                const int null = open("/dev/null", O_RDWR);
                return setrlimit(RLIMIT_CORE, &noCore) == 0 &&
                       signal(c.sig, c.ignoredAtStart ? SIG_IGN : SIG_DFL) != SIG_ERR && null >= 0 &&
                       dup2(null, 0) >= 0 && dup2(null, 1) >= 0 && dup2(null, 2) >= 0;
            });
            ASSERT_GT(pid, 0);
            // Wait for the temporary file, then send the signal.
            alignas(struct inotify_event) char events[4096];
            pollfd ready = {watch, POLLIN, 0};
            if (poll(&ready, 1, 60000) == 1 && read(watch, events, sizeof events) > 0) kill(pid, c.sig);
            close(watch);
            ExitState ended = WaitUntil(pid, Clock::now() + kSafetyTimeout);
            if (!ended.ended) ended = KillAndReap(pid);
            if (ended.exited && !c.ignoredAtStart) {
                EXPECT_EQ(ended.code, 0) << "a run that beat the signal must have succeeded";
                WriteFile(work_ / "big.tsa", "an older packet");
                continue;
            }
            // The signal may land just after the packet was moved into place:
            // then the new packet is whole. Never anything in between.
            caught = true;
            EXPECT_EQ(ended.exited, c.ignoredAtStart);
            EXPECT_EQ(ended.code, c.ignoredAtStart ? 0 : c.sig);
            EXPECT_EQ(Listing(work_), before);
            const std::string packet = ReadFile(work_ / "big.tsa");
            const bool old = packet == "an older packet";
            const bool whole = packet.size() == 24 + 2 * noise.size() && packet.compare(0, 16, kMagic) == 0;
            EXPECT_TRUE(c.ignoredAtStart ? whole : old || whole) << "a packet of " << packet.size() << " bytes";
            WriteFile(work_ / "big.tsa", "an older packet");
        }
        EXPECT_TRUE(caught) << "every run finished before the signal arrived";
    }
}

TEST_F(CliTest, ConvertingKeepsThePermissionsOfAnExistingPacket) {
    MakeBitmap("a.bmp");
    WriteFile(work_ / "a.tsa", "an older packet");
    ASSERT_EQ(chmod((work_ / "a.tsa").c_str(), 0640), 0);

    const RunResult run = Run({"a.bmp"});
    EXPECT_EQ(run.code, 0);
    struct stat info;
    ASSERT_EQ(stat((work_ / "a.tsa").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(work_ / "a.tsa").substr(0, 16), kMagic);
}

// ------------------------------------- where the packet goes: links, owners --
//
// These tests act as other users, who exist only as numbers, so they need
// root. The folders above the test's own are opened to them.

constexpr uid_t kPlanter = 4101;  // another user, who plants links
constexpr uid_t kCaller = 4102;   // runs pixbake where root does not
constexpr gid_t kCallerGroup = 4201;
constexpr gid_t kTeam = 4202;  // a group that a folder and a packet belong to

// Runs pixbake in `folder` as `uid` (0: as the test itself, root), in the
// group kCallerGroup and the supplementary `groups`.
RunResult RunPixbakeAs(uid_t uid, const fs::path& folder, const std::vector<std::string>& args,
                       std::vector<gid_t> groups = {}) {
    testrun::Launch launch;
    launch.argv = {PIXBAKE_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.folder = folder;
    if (uid != 0) launch.account = testrun::Account{uid, kCallerGroup, std::move(groups)};
    return testrun::RunProgram(launch);
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;  // the permission bits, setuid, setgid and sticky
    bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& o, std::ostream* os) {
    *os << "uid " << o.uid << ", gid " << o.gid << ", mode 0" << std::oct << o.mode << std::dec;
}

Owner OwnerOf(const fs::path& path) {
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

// A link to the packet's name in a sticky folder that anyone may write to
// (such as /tmp) is followed only where the kernel's link protection would
// follow it: when it belongs to the caller or to the folder's owner. Anyone
// could have planted another one there, to have pixbake write over a file of
// the caller's. Elsewhere a link gets the packet in the file it names, as
// always.
TEST_F(CliTest, OutputLinkIsFollowedOnlyWhereTheSystemWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        uid_t caller;
        bool followed;
    };
    const Case cases[] = {
        {"another user's link", 01777, 0, kPlanter, 0, false},
        {"another user's link, pixbake run by a user", 01777, 0, kPlanter, kCaller, false},
        {"the caller's own link", 01777, 0, kCaller, kCaller, true},
        {"root's own link", 01777, 0, 0, 0, true},
        {"the folder owner's link", 01777, kPlanter, kPlanter, 0, true},
        {"a folder that is not sticky", 0777, 0, kPlanter, 0, true},
        {"a sticky folder that only its group may write to", 01775, 0, kPlanter, 0, true},
    };
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    // A file of the caller's elsewhere, which the caller may replace.
    const fs::path home = root_ / "home";
    const fs::path notes = home / "notes.txt";
    fs::create_directory(home);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    const fs::path shared = work_ / "shared";
    const fs::path link = shared / "sprite.tsa";
    fs::create_directory(shared);
    MakeBitmap("shared/sprite.bmp");

    // The image named, and found by a walk of its folder (whose packets go
    // into the folder held open).
    const std::vector<std::vector<std::string>> commands = {{"sprite.bmp"}, {"--recursive", "."}};
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(std::string(c.name) + ": " + args.back());
            WriteFile(notes, "notes");
            ASSERT_EQ(chmod(notes.c_str(), 0666), 0);
            ASSERT_EQ(chown(shared.c_str(), c.folderOwner, 0), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
            fs::remove(link);
            fs::create_symlink(notes, link);
            ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
            const std::set<std::string> before = Listing(shared);

            const RunResult run = RunPixbakeAs(c.caller, shared, args);
            EXPECT_TRUE(run.exited);
            if (c.followed) {
                EXPECT_EQ(run.code, 0);
                EXPECT_EQ(run.err, "");
                EXPECT_EQ(ReadFile(notes).substr(0, 16), kMagic);
            } else {
                EXPECT_EQ(run.code, 1);
                EXPECT_EQ(run.err, args.size() == 1 ? "pixbake: Cannot create file sprite.tsa\n"
                                                    : "pixbake: Cannot create file ./sprite.tsa\n");
                EXPECT_EQ(ReadFile(notes), "notes");
            }
            // The link stays a link, and no temporary file is left on either side.
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(Listing(shared), before);
            EXPECT_EQ(Listing(home), std::set<std::string>{"notes.txt"});
        }
    }

    // Every link of a chain is checked; a chain that never ends is refused,
    // as the kernel refuses it; a link of the caller's to nothing has its
    // file created.
    ASSERT_EQ(chown(shared.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    WriteFile(notes, "notes");
    fs::remove(link);
    fs::create_symlink("middle.tsa", link);
    fs::create_symlink(notes, shared / "middle.tsa");
    ASSERT_EQ(lchown((shared / "middle.tsa").c_str(), kPlanter, kPlanter), 0);
    RunResult run = RunPixbakeAs(0, shared, {"sprite.bmp"});
    EXPECT_EQ(run.err, "pixbake: Cannot create file sprite.tsa\n");
    EXPECT_EQ(ReadFile(notes), "notes");

    fs::remove(link);
    fs::create_symlink("sprite.tsa", link);
    run = RunPixbakeAs(0, shared, {"sprite.bmp"});
    EXPECT_EQ(run.err, "pixbake: Cannot create file sprite.tsa\n");
    EXPECT_TRUE(fs::is_symlink(link));

    fs::remove(link);
    fs::create_symlink("made.tsa", link);
    run = RunPixbakeAs(0, shared, {"sprite.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(shared / "made.tsa").substr(0, 16), kMagic);
    EXPECT_TRUE(fs::is_symlink(link));
}

// A replaced packet keeps its owner and group where the caller may give
// them, so that those who shared it keep their access; never its setuid and
// setgid bits, which were granted to the old content, not to the new.
TEST_F(CliTest, ReplacedPacketKeepsItsOwnerAndGroupButNoSetIdBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);

    // Root may give the new file any owner.
    MakeBitmap("a.bmp");
    WriteFile(work_ / "a.tsa", "an older packet");
    ASSERT_EQ(chown((work_ / "a.tsa").c_str(), kPlanter, kTeam), 0);
    ASSERT_EQ(chmod((work_ / "a.tsa").c_str(), 06777), 0);
    RunResult run = RunPixbakeAs(0, work_, {"a.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "a.tsa").substr(0, 16), kMagic);
    EXPECT_EQ(OwnerOf(work_ / "a.tsa"), (Owner{kPlanter, kTeam, 0777}));

    // A member of the group, in a folder the group shares, may give the group
    // but not the owner.
    const fs::path team = work_ / "team";
    fs::create_directory(team);
    ASSERT_EQ(chown(team.c_str(), 0, kTeam), 0);
    ASSERT_EQ(chmod(team.c_str(), 0770), 0);
    MakeBitmap("team/a.bmp");
    WriteFile(team / "a.tsa", "an older packet");
    ASSERT_EQ(chown((team / "a.tsa").c_str(), kPlanter, kTeam), 0);
    ASSERT_EQ(chmod((team / "a.tsa").c_str(), 06664), 0);
    run = RunPixbakeAs(kCaller, team, {"a.bmp"}, {kTeam});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(team / "a.tsa").substr(0, 16), kMagic);
    EXPECT_EQ(OwnerOf(team / "a.tsa"), (Owner{kCaller, kTeam, 0664}));
    EXPECT_EQ(Listing(team), (std::set<std::string>{"a.bmp", "a.tsa"}));
}

// A packet that the caller may not write is refused as the system would
// refuse to write it, even one that would be made again as it was, and left
// as it is, its times too: by its mode for its owner, by the system for
// anyone else (here its group); root may write any.
TEST_F(CliTest, PacketTheCallerMayNotWriteIsRefusedEvenWhenUnchanged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0777), 0);
    MakeBitmap("a.bmp");
    ASSERT_EQ(RunPixbakeAs(0, work_, {"a.bmp"}).code, 0);
    const std::string packet = ReadFile(work_ / "a.tsa");
    const fs::path path = work_ / "a.tsa";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        uid_t caller;
        std::vector<gid_t> groups;
        bool refused;
    };
    const Case cases[] = {
        {"its owner's, read-only", kCaller, 0444, kCaller, {}, true},
        {"its owner's, writable", kCaller, 0644, kCaller, {}, false},
        {"another's, the group may write, caller not in it", kPlanter, 0664, kCaller, {}, true},
        {"another's, the group may write, caller in it", kPlanter, 0664, kCaller, {kTeam}, false},
        {"another's, read-only, root calls", kPlanter, 0444, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(path.c_str(), c.owner, kTeam), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        const RunResult run = RunPixbakeAs(c.caller, work_, {"a.bmp"}, c.groups);
        EXPECT_EQ(run.code, c.refused ? 1 : 0);
        EXPECT_EQ(run.err, c.refused ? "pixbake: Cannot create file a.tsa\n" : "");
        EXPECT_EQ(ReadFile(path), packet);
        struct stat info = {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec == 1000000000, c.refused);
    }
}

// ------------------------------------------------- a FIFO in the packet's place --

// A FIFO in the packet's place gets the packet when someone reads it. With
// no reader it is refused at once instead of waiting for one forever, and a
// reader that goes away halfway is a write error, not a silent end by
// SIGPIPE.
TEST_F(CliTest, FifoInThePacketsPlace) {
    MakeBitmap("a.bmp");
    MakeBitmap("b.bmp");
    ASSERT_EQ(Run({"b.bmp"}).code, 0);
    const std::string packet = ReadFile(work_ / "b.tsa");
    const fs::path fifo = work_ / "a.tsa";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    RunResult run = Run({"a.bmp"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pixbake: Cannot create file a.tsa\n");

    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    run = Run({"a.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Ready\n");
    EXPECT_EQ(run.err, "");
    char bytes[256];
    const ssize_t got = read(reader, bytes, sizeof bytes);
    EXPECT_EQ(Hex(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0)), Hex(packet));
    close(reader);

    // A packet far larger than a pipe holds, whose reader leaves as soon as
    // the first bytes arrive.
    std::vector<uint32_t> noise(256 * 256);
    uint32_t state = 1;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    bmptest::WriteFile((work_ / "big.bmp").string(), bmptest::MakeColourBmp(256, 256, noise));
    ASSERT_EQ(mkfifo((work_ / "big.tsa").c_str(), 0644), 0);
    reader = open((work_ / "big.tsa").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::thread leaver([reader] {
        pollfd some = {reader, POLLIN, 0};
        poll(&some, 1, 60000);
        close(reader);
    });
    run = Run({"big.bmp"});
    leaver.join();
    EXPECT_TRUE(run.exited) << "ended by signal " << run.code;
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: big.bmp: Stream write error\n");
    EXPECT_EQ(Listing(work_), (std::set<std::string>{"a.bmp", "a.tsa", "b.bmp", "b.tsa", "big.bmp", "big.tsa"}));
}

// -------------------------------------------------------- redirected output --

TEST_F(CliTest, RedirectedOutputHoldsEveryProgressLine) {
    // Far more than one 512-byte block of progress lines.
    MakeBitmap("a.bmp");
    std::vector<std::string> args(300, "a.bmp");
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "Ready\n";
    for (Redirect redirect : {Redirect::Pipe, Redirect::File}) {
        SCOPED_TRACE(redirect == Redirect::Pipe ? "pipe" : "file");
        const RunResult run = Run(args, redirect);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
    }
}

// Progress lines that never arrive make the run a failure: one line on
// standard error, exit status 1 (a failure keeps its own). The packets
// written stay.
TEST_F(CliTest, LostStandardOutputIsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const std::string full = "pixbake: write error on standard output: No space left on device\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
        std::set<std::string> packets;
    };
    const Case cases[] = {
        {{"a.bmp", "b.bmp"}, 1, full, {"a.tsa", "b.tsa"}},
        // Blocks lost during the run, long before its end.
        {std::vector<std::string>(300, "a.bmp"), 1, full, {"a.tsa"}},
        {{"a.bmp", "missing.bmp", "b.bmp"}, 1, "pixbake: Cannot open file missing.bmp\n" + full, {"a.tsa"}},
        // Nothing printed, nothing lost.
        {{"-n", "a.bmp", "1"}, 0, "", {"a.tsa"}},
        // Texts longer than a block go out in one write, whose reason is
        // the one told; and the usage text without a terminal.
        {{"--help"}, 1, full, {}},
        {{"--version"}, 1, full, {}},
        {{}, 1, full, {}},
    };
    MakeBitmap("a.bmp");
    MakeBitmap("b.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args).substr(0, 60));
        RemovePackets();
        std::set<std::string> expected = Listing(work_);
        expected.insert(c.packets.begin(), c.packets.end());
        const RunResult run = RunPixbake(work_, c.args, Redirect::File, "/dev/full");
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Listing(work_), expected);
    }
}

// A pipe on standard output whose reader has gone ends pixbake by SIGPIPE,
// as it ends any Unix program, when the progress lines reach it: here, as
// one block at the end. The packets written stay, and nothing is left half
// done. With SIGPIPE ignored every file is converted, and the lost lines are
// a failure.
TEST_F(CliTest, ClosedStandardOutputPipe) {
    MakeBitmap("a.bmp");
    MakeBitmap("b.bmp");
    testrun::Launch launch;
    launch.argv = {PIXBAKE_BINARY, "a.bmp", "b.bmp"};
    launch.folder = work_;
    launch.redirect = Redirect::ClosedPipe;
    const std::set<std::string> expected = {"a.bmp", "a.tsa", "b.bmp", "b.tsa"};

    RunResult run = testrun::RunProgram(launch);
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.code, SIGPIPE);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Listing(work_), expected);

    RemovePackets();
    launch.ignoredSignals = {SIGPIPE};
    run = testrun::RunProgram(launch);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: write error on standard output: Broken pipe\n");
    EXPECT_EQ(Listing(work_), expected);
}

// ------------------------------------------------------------- packet bytes --

TEST_F(CliTest, WritesThePacketTheEncoderMakes) {
    // One red row: a run of 6 beats raw words, a run of 5 does not (35 bytes
    // against 34), so each form shows up once.
    const std::string magic = "54 69 6C 65 53 68 65 65 74 41 72 63 68 69 76 65";
    const std::pair<int, std::string> cases[] = {
        {6, magic + " 01 00 00 00 06 01 88 00 00 00 00 00 00 00 00 00 06 00 F8"},
        {5, magic + " 01 00 00 00 05 01 08 00 00 F8 00 F8 00 F8 00 F8 00 F8"},
    };
    for (const auto& [width, expected] : cases) {
        SCOPED_TRACE("width " + std::to_string(width));
        WriteSolidBitmap(work_ / "x.bmp", width, 1, 0x0000FF);
        const RunResult run = Run({"-n", "x.bmp", "1"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Hex(ReadFile(work_ / "x.tsa")), expected);
    }
}

// ---------------------------------------------------------------- key wait --
//
// pixbake runs on a pseudo-terminal that becomes its controlling terminal.
// The test keeps its own descriptor of the terminal side open, so that after
// the run it can see the terminal's mode and whatever input is still queued.

enum class KeyStdin { Terminal, DevNull, File };

struct KeyCase {
    const char* name;
    std::string key;  // the bytes one key press sends
    KeyStdin stdinFrom;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class CliKeyWait : public CliTest, public ::testing::WithParamInterface<KeyCase> {};

// The terminal turns "\n" into "\r\n"; this gives the text back with "\n".
std::string Screen(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    return text;
}

// Appends what the terminal shows to `raw` until `done` holds for the screen,
// the terminal side is closed everywhere, or the deadline passes.
template <typename Done>
void ReadScreen(int master, std::string& raw, Clock::time_point deadline, Done done) {
    while (!done(Screen(raw))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[1024];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // EIO once no one holds the terminal side
        raw.append(buffer, static_cast<size_t>(got));
    }
}

TEST_P(CliKeyWait, OneKeyEndsTheWaitWithoutEcho) {
    const KeyCase& c = GetParam();
    int master = -1;
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal, &before), 0);

    const fs::path stdinFile = root_ / "stdin.txt";
    WriteFile(stdinFile, "y\n");
    const std::string stdinPath = c.stdinFrom == KeyStdin::File ? stdinFile.string() : "/dev/null";

    // The terminal becomes the child's controlling terminal.
    const pid_t pid = StartChild({PIXBAKE_BINARY}, work_, [&] {
        if (ioctl(terminal, TIOCSCTTY, 0) != 0) return false;
        const int in = c.stdinFrom == KeyStdin::Terminal ? terminal : open(stdinPath.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(terminal, 1) < 0 || dup2(terminal, 2) < 0) return false;
        close(master);
        if (terminal > 2) close(terminal);
        return true;
    });
    ASSERT_GT(pid, 0) << std::strerror(errno);

    const auto deadline = Clock::now() + kSafetyTimeout;
    std::string raw;
    ExitState state;
    [&] {
        const size_t usageSize = std::strlen(kUsage);
        ReadScreen(master, raw, deadline, [&](const std::string& s) { return s.size() >= usageSize; });
        ASSERT_EQ(Screen(raw), kUsage);

        // Send the key only once the terminal is out of line mode: a key sent
        // earlier would meet the line discipline's echo, not pixbake.
        struct termios mode = before;
        while ((mode.c_lflag & ICANON) && Clock::now() < deadline) {
            state = WaitUntil(pid, Clock::now() + std::chrono::milliseconds(2));
            ASSERT_FALSE(state.ended) << "ended without waiting for a key: exited " << state.exited
                                      << ", code " << state.code;
            ASSERT_EQ(tcgetattr(terminal, &mode), 0);
        }
        ASSERT_FALSE(mode.c_lflag & ICANON) << "the terminal never left line mode";

        // Without a key it keeps waiting, whatever standard input holds.
        state = WaitUntil(pid, Clock::now() + std::chrono::milliseconds(300));
        ASSERT_FALSE(state.ended) << "ended without a key: exited " << state.exited << ", code "
                                  << state.code;

        ASSERT_EQ(write(master, c.key.data(), c.key.size()), static_cast<ssize_t>(c.key.size()));
        state = WaitUntil(pid, deadline);
        ASSERT_TRUE(state.ended) << "still waiting after the key";
    }();
    if (!state.ended) state = KillAndReap(pid);
    if (HasFatalFailure()) {
        close(terminal);
        close(master);
        return;
    }
    EXPECT_TRUE(state.exited) << "ended by signal " << state.code;
    EXPECT_EQ(state.code, 0);

    // The terminal is back in the mode it was in before the wait.
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);

    // The whole key was consumed: nothing of it is left for the shell that
    // reads the terminal next.
    struct termios drain = after;
    cfmakeraw(&drain);
    drain.c_cc[VMIN] = 0;
    drain.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &drain), 0);
    char left[64];
    const ssize_t got = read(terminal, left, sizeof left);
    EXPECT_LE(got, 0) << "left unread: " << Hex(std::string(left, got > 0 ? static_cast<size_t>(got) : 0));
    close(terminal);

    // Nothing but the usage text reached the screen: the key was not echoed.
    ReadScreen(master, raw, Clock::now() + kSafetyTimeout, [](const std::string&) { return false; });
    EXPECT_EQ(Screen(raw), kUsage);
    close(master);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CliKeyWait,
    ::testing::Values(KeyCase{"Letter", "x", KeyStdin::Terminal},
                      KeyCase{"CtrlC", "\x03", KeyStdin::Terminal},
                      KeyCase{"Enter", "\r", KeyStdin::Terminal},
                      KeyCase{"CursorUp", "\x1b[A", KeyStdin::Terminal},
                      KeyCase{"F5", "\x1b[15~", KeyStdin::Terminal},
                      KeyCase{"TwoByteCharacter", "\xc3\xa9", KeyStdin::Terminal},
                      KeyCase{"StdinFromDevNull", "x", KeyStdin::DevNull},
                      KeyCase{"StdinFromFile", "x", KeyStdin::File}),
    [](const ::testing::TestParamInfo<KeyCase>& key) { return std::string(key.param.name); });

}  // namespace
