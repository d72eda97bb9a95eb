// The number texts, the options and the batches of the command line, shared
// by the Linux tests (tests/cli_test.cpp, tests/options_test.cpp,
// tests/batch_test.cpp) and the Windows build's tests under Wine
// (tests/windows/wine_test.cpp), so that both builds are held to one table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/bmp_writer.h"
#include "tests/run_program.h"

namespace clicases {

// Texts that number a packet, with the number they give.
inline const std::pair<std::string, int32_t> kAcceptedNumberTexts[] = {
    {"0", 0},
    {"-3", -3},
    {"+7", 7},
    {"007", 7},
    {" 12", 12},
    {"   -12", -12},
    {"0x1F", 31},
    {"0X1F", 31},
    {"$1F", 31},
    {"x1F", 31},
    {"X1f", 31},
    {"$aBc", 0xABC},
    {"$000000001F", 31},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"$7FFFFFFF", 2147483647},
    {"$80000000", INT32_MIN},
    {"$FFFFFFFF", -1},
    {"0xffffffff", -1},
};

// Texts that are no number: each ends the run at its pair. Those with a tab
// or blanks must reach pixbake whole to be refused whole.
inline const std::string kRefusedNumberTexts[] = {
    "12a", "12 ", "", "\t12", "1 2", "-$1F", "+0x1F", "-0x1F", "2147483648", "-2147483649",
    "99999999999", "$100000000", "0x1FFFFFFFF", "$", "0x", "x", "-", "+", " ", "$1G", "0x-1",
    "1.5", "1e3",
};

// Options before the mode word, run in a folder that holds the pictures
// kOptionFiles: the exit status, what standard output and standard error
// get, and every packet the run leaves, with its number. A command line that
// cannot run is one line and exit status 2, with nothing converted.
struct OptionCase {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    std::vector<std::pair<std::string, int32_t>> packets;
};

inline const std::string kOptionFiles[] = {"a.bmp", "b.bmp", "--dither"};

inline std::string UsageErrorLine(const std::string& message) {
    return "pixbake: " + message + "; see 'pixbake --help'\n";
}

inline const OptionCase kOptionCases[] = {
    // Before the mode word of each mode.
    {{"--dither", "-n", "a.bmp", "5", "b.bmp", "6"}, 0, "", "", {{"a.tsa", 5}, {"b.tsa", 6}}},
    {{"--alpha-threshold", "200", "-i", "3", "a.bmp", "b.bmp"}, 0, "Ready\nReady\n", "", {{"a.tsa", 3}, {"b.tsa", 4}}},
    {{"--alpha-threshold=1", "--dither", "a.bmp"}, 0, "Ready\n", "", {{"a.tsa", 0}}},
    {{"--alpha-threshold", "255", "--alpha-threshold=007", "a.bmp"}, 0, "Ready\n", "", {{"a.tsa", 0}}},
    // "--" ends the options: the word after it is the mode word, whatever it
    // looks like.
    {{"--", "a.bmp"}, 0, "Ready\n", "", {{"a.tsa", 0}}},
    {{"--dither", "--", "-n", "a.bmp", "7"}, 0, "", "", {{"a.tsa", 7}}},
    {{"--", "--dither"}, 0, "Ready\n", "", {{"--dither.tsa", 0}}},
    // From the mode word on, every word is read as it always was.
    {{"a.bmp", "--dither"}, 0, "Ready\nReady\n", "", {{"a.tsa", 0}, {"--dither.tsa", 0}}},
    {{"-i", "--dither", "a.bmp"},
     0, "Ready\n", "pixbake: warning: '--dither' is not a number; numbering starts at 0\n", {{"a.tsa", 0}}},
    {{"-n", "a.bmp", "--dither"}, 1, "", "pixbake: a.bmp: '--dither' is not a valid integer value\n", {}},
    {{"a.bmp", "--bogus"}, 1, "Ready\n", "pixbake: Cannot open file --bogus\n", {{"a.tsa", 0}}},
    // Options alone: nothing to convert, no usage text, no key wait.
    {{"--dither"}, 0, "", "", {}},
    {{"--"}, 0, "", "", {}},
    // Command lines that cannot run. Names are exact: no other letter case,
    // no abbreviations.
    {{"--bogus", "a.bmp"}, 2, "", UsageErrorLine("unknown option '--bogus'"), {}},
    {{"--bogus=3", "a.bmp"}, 2, "", UsageErrorLine("unknown option '--bogus'"), {}},
    {{"--Dither", "a.bmp"}, 2, "", UsageErrorLine("unknown option '--Dither'"), {}},
    {{"--dith", "a.bmp"}, 2, "", UsageErrorLine("unknown option '--dith'"), {}},
    {{"---dither", "a.bmp"}, 2, "", UsageErrorLine("unknown option '---dither'"), {}},
    {{"--dither", "--bogus", "-n", "a.bmp", "1"}, 2, "", UsageErrorLine("unknown option '--bogus'"), {}},
    {{"--dither=yes", "a.bmp"}, 2, "", UsageErrorLine("--dither takes no value"), {}},
    {{"--alpha-threshold"}, 2, "", UsageErrorLine("--alpha-threshold needs a value"), {}},
    {{"--bogus", "--help"}, 2, "", UsageErrorLine("unknown option '--bogus'"), {}},
    // The batch options (more in kBatchCases).
    {{"--jobs", "1", "--keep-going", "-n", "a.bmp", "1", "b.bmp", "x", "--dither", "3"},
     1, "", "pixbake: b.bmp: 'x' is not a valid integer value\n", {{"a.tsa", 1}, {"--dither.tsa", 3}}},
    {{"--jobs=256", "--output-dir", ".", "-i", "4", "a.bmp", "b.bmp"}, 0, "Ready\nReady\n", "", {{"a.tsa", 4}, {"b.tsa", 5}}},
    {{"--jobs", "0", "a.bmp"}, 2, "", UsageErrorLine("invalid value '0' for --jobs: a whole number from 1 to 256"), {}},
    {{"--jobs=257", "a.bmp"}, 2, "", UsageErrorLine("invalid value '257' for --jobs: a whole number from 1 to 256"), {}},
    {{"--jobs", "two", "a.bmp"}, 2, "", UsageErrorLine("invalid value 'two' for --jobs: a whole number from 1 to 256"), {}},
    {{"--keep-going=yes", "a.bmp"}, 2, "", UsageErrorLine("--keep-going takes no value"), {}},
    {{"--output-dir=", "a.bmp"}, 2, "", UsageErrorLine("--output-dir needs a folder"), {}},
    {{"--output-dir"}, 2, "", UsageErrorLine("--output-dir needs a value"), {}},
};

// Values --alpha-threshold refuses, as "--alpha-threshold X" and as
// "--alpha-threshold=X": decimal digits for 1 to 255 only.
inline const std::string kRefusedAlphaThresholds[] = {
    "0", "256", "", "12a", "+5", " 5", "5 ", "0x10", "-1", "1.5", "99999999999", "-n", "--dither",
};

// ------------------------------------------------------------------ batches --

// A folder to run batches in: big.bmp, slow enough that the files after it
// are converted before its turn; g1.bmp, g2.bmp and g3.bmp, quick; text.bmp,
// no image; blocked.bmp, whose packet's place holds a folder; x.bmp, and
// x.tsa, which holds an image until x.bmp's packet replaces it; g3.tsa, an
// old packet; sub/g1.bmp, another picture of that name; and the empty
// folder out. missing.bmp is not there.
inline void MakeBatchFolder(const std::filesystem::path& folder) {
    std::vector<uint32_t> noise(512 * 512);
    uint32_t state = 7;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    bmptest::WriteFile((folder / "big.bmp").string(), bmptest::MakeColourBmp(512, 512, noise));
    testrun::WriteSolidBitmap(folder / "g1.bmp", 3, 2, 0x1EC80A);
    testrun::WriteSolidBitmap(folder / "g2.bmp", 40, 3, 0xFF00FF);
    testrun::WriteSolidBitmap(folder / "g3.bmp", 1, 1, 0x0000FF);
    testrun::WriteFile(folder / "text.bmp", "This is a plain text file, not a picture.\n");
    testrun::WriteSolidBitmap(folder / "blocked.bmp", 2, 2, 0x00FF00);
    std::filesystem::create_directory(folder / "blocked.tsa");
    testrun::WriteSolidBitmap(folder / "x.bmp", 5, 5, 0x123456);
    testrun::WriteSolidBitmap(folder / "x.tsa", 6, 2, 0x654321);
    testrun::WriteFile(folder / "g3.tsa", "an older packet");
    std::filesystem::create_directory(folder / "sub");
    testrun::WriteSolidBitmap(folder / "sub/g1.bmp", 4, 4, 0xABCDEF);
    std::filesystem::create_directory(folder / "out");
}

// Batches run once with --jobs 1 and once with --jobs 4, each in a fresh
// folder from MakeBatchFolder. Both runs must print the same and leave the
// same files; the status, the "Ready" lines, the error lines and the files
// the run adds or changes (`changed`, "/" between folders) are these.
struct BatchCase {
    std::vector<std::string> args;  // after "--jobs N"
    int code;
    int ready;
    std::string err;
    std::set<std::string> changed;
};

inline const BatchCase kBatchCases[] = {
    {{"big.bmp", "g1.bmp", "g2.bmp", "g3.bmp"}, 0, 4, "", {"big.tsa", "g1.tsa", "g2.tsa", "g3.tsa"}},
    // A file that fails early, in the middle and last, in each mode: the
    // packets before it stay, none after it is left.
    {{"text.bmp", "big.bmp", "g1.bmp"}, 1, 0, "pixbake: text.bmp: Bitmap image is not valid\n", {}},
    {{"big.bmp", "g1.bmp", "missing.bmp", "g2.bmp", "g3.bmp"},
     1, 2, "pixbake: Cannot open file missing.bmp\n", {"big.tsa", "g1.tsa"}},
    {{"big.bmp", "g1.bmp", "g2.bmp", "blocked.bmp"},
     1, 3, "pixbake: Cannot create file blocked.tsa\n", {"big.tsa", "g1.tsa", "g2.tsa"}},
    {{"-i", "7", "missing.bmp", "big.bmp", "g1.bmp"}, 1, 0, "pixbake: Cannot open file missing.bmp\n", {}},
    {{"-i", "7", "big.bmp", "text.bmp", "g1.bmp", "g2.bmp"},
     1, 1, "pixbake: text.bmp: Bitmap image is not valid\n", {"big.tsa"}},
    {{"-i", "7", "big.bmp", "g1.bmp", "g2.bmp", "text.bmp"},
     1, 3, "pixbake: text.bmp: Bitmap image is not valid\n", {"big.tsa", "g1.tsa", "g2.tsa"}},
    {{"-n", "blocked.bmp", "1", "big.bmp", "2", "g1.bmp", "3"}, 1, 0, "pixbake: Cannot create file blocked.tsa\n", {}},
    {{"-n", "big.bmp", "1", "g1.bmp", "12a", "g2.bmp", "3"},
     1, 0, "pixbake: g1.bmp: '12a' is not a valid integer value\n", {"big.tsa"}},
    {{"-n", "big.bmp", "1", "g1.bmp", "2", "g2.bmp", "3", "missing.bmp", "4"},
     1, 0, "pixbake: Cannot open file missing.bmp\n", {"big.tsa", "g1.tsa", "g2.tsa"}},
    // An input that its own packet would replace is refused, after the
    // packets before it.
    {{"big.bmp", "x.bmp", "x.tsa", "g1.bmp"},
     1, 2, "pixbake: x.tsa would be replaced by its own packet\n", {"big.tsa", "x.tsa"}},
    // The same packet twice: the later one stays.
    {{"-n", "g1.bmp", "1", "big.bmp", "2", "sub/../g1.bmp", "3"}, 0, 0, "", {"big.tsa", "g1.tsa"}},
    // --keep-going: every file, each failure in its place, numbers by place.
    {{"--keep-going", "-i", "5", "big.bmp", "text.bmp", "g1.bmp", "missing.bmp", "g2.bmp"},
     1, 3, "pixbake: text.bmp: Bitmap image is not valid\npixbake: Cannot open file missing.bmp\n",
     {"big.tsa", "g1.tsa", "g2.tsa"}},
    {{"--keep-going", "-n", "g1.bmp", "1", "g2.bmp", "zz", "big.bmp", "3", "blocked.bmp", "4", "g3.bmp", "5"},
     1, 0, "pixbake: g2.bmp: 'zz' is not a valid integer value\npixbake: Cannot create file blocked.tsa\n",
     {"g1.tsa", "big.tsa", "g3.tsa"}},
    // --output-dir: the packets in the folder, by the inputs' file names.
    {{"--output-dir", "out", "big.bmp", "sub/g1.bmp", "g2.bmp"}, 0, 3, "", {"out/big.tsa", "out/g1.tsa", "out/g2.tsa"}},
    {{"--output-dir", "out", "-i", "1", "g1.bmp", "big.bmp", "sub/g1.bmp", "text.bmp"},
     1, 3, "pixbake: text.bmp: Bitmap image is not valid\n", {"out/g1.tsa", "out/big.tsa"}},
};

}  // namespace clicases
